#include "zentravo/sim/frame_assembler.h"

#include <utility>

namespace zentravo::sim {

std::size_t requestLength(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    switch (data[1]) {
    case 0x01:  // read coils
    case 0x02:  // read discrete inputs
    case 0x03:  // read holding registers
    case 0x04:  // read input registers
    case 0x05:  // write single coil
    case 0x06:  // write single register
        return 8;
    case 0x0F:  // write multiple coils
    case 0x10:  // write multiple registers
        return size < 7 ? 0 : 9 + static_cast<std::size_t>(data[6]);
    default:
        return kLengthUnknown;
    }
}

FrameAssembler::FrameAssembler(std::chrono::nanoseconds silence) : silence_(silence) {}

std::vector<FrameAssembler::Piece> FrameAssembler::push(const std::uint8_t* data, std::size_t size,
                                                        Clock::time_point now)
{
    std::vector<Piece> out = idle(now);
    pending_.insert(pending_.end(), data, data + size);
    lastByte_ = now;
    takeFrames(out);
    return out;
}

std::vector<FrameAssembler::Piece> FrameAssembler::idle(Clock::time_point now)
{
    std::vector<Piece> out;
    if (pending_.empty() || now - lastByte_ < silence_) {
        return out;
    }
    // A frame of unknown layout ends here; anything else still pending is a broken frame.
    const bool whole = requestLength(pending_.data(), pending_.size()) == kLengthUnknown;
    out.push_back({std::move(pending_), whole});
    pending_.clear();
    return out;
}

std::optional<FrameAssembler::Clock::time_point> FrameAssembler::silenceEnds() const
{
    if (pending_.empty()) {
        return std::nullopt;
    }
    return lastByte_ + silence_;
}

void FrameAssembler::takeFrames(std::vector<Piece>& out)
{
    for (;;) {
        const std::size_t length = requestLength(pending_.data(), pending_.size());
        if (length == kLengthUnknown || length == 0) {
            // No request is longer than a 0x10 frame of 255 data bytes; more is noise.
            if (pending_.size() > 9 + 255) {
                out.push_back({std::move(pending_), false});
                pending_.clear();
            }
            return;
        }
        if (pending_.size() < length) {
            return;
        }
        const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(length);
        out.push_back({ModbusFrame(pending_.begin(), end), true});
        pending_.erase(pending_.begin(), end);
    }
}

}  // namespace zentravo::sim
