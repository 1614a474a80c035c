/*
 * Cuts received bytes into requests, in one of three ways: by length and silence on a serial line,
 * by length alone for RTU over TCP, and by the header for Modbus TCP. Each framer keeps an
 * unfinished request between calls of push() and returns its results in stream order. A result
 * with a frame is a request; one with only wire bytes and a note was dropped. The base class
 * supplies the defaults for framers that need no timing and no wrapping of replies.
 */
#include "zentravo/sim/framing.h"

#include <utility>

#include "zentravo/rtu_framing.h"
#include "zentravo/sim/frame_assembler.h"

namespace zentravo::sim {

namespace {

bool crcMatches(const ModbusFrame& frame)
{
    const std::size_t n = frame.size();
    // The CRC travels low byte first. Fewer than 4 bytes cannot hold an address, a function and a
    // CRC.
    return n >= 4 && rtu::crc16(frame.data(), n - 2) == static_cast<std::uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
}

// Does not check the CRC: a frame with a bad one is passed on as a request too.
Received request(ModbusFrame frame)
{
    Received received;
    received.wire = frame;
    received.frame = std::move(frame);
    return received;
}

Received dropped(ModbusFrame bytes, std::string note)
{
    Received received;
    received.wire = std::move(bytes);
    received.note = std::move(note);
    return received;
}

ModbusFrame takeFront(ModbusFrame& pending, std::size_t count)
{
    ModbusFrame front(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
    return front;
}

class SerialFramer : public Framer {
public:
    // The assembler is built from silence_, so silence_ has to stay declared before it.
    explicit SerialFramer(int baud) : silence_(rtu::frameSilence(baud)), assembler_(silence_) {}

    std::vector<Received> push(const std::uint8_t* data, std::size_t size, Clock::time_point now) override
    {
        return convert(assembler_.push(data, size, now));
    }
    std::vector<Received> idle(Clock::time_point now) override { return convert(assembler_.idle(now)); }
    std::optional<Clock::time_point> silenceEnds() const override { return assembler_.silenceEnds(); }
    void reset() override { assembler_ = FrameAssembler(silence_); }

private:
    static std::vector<Received> convert(std::vector<FrameAssembler::Piece> pieces)
    {
        std::vector<Received> out;
        for (FrameAssembler::Piece& piece : pieces) {
            out.push_back(piece.complete ? request(std::move(piece.bytes))
                                         : dropped(std::move(piece.bytes), "incomplete frame dropped"));
        }
        return out;
    }

    std::chrono::nanoseconds silence_;
    FrameAssembler assembler_;
};

class RtuStreamFramer : public Framer {
public:
    std::vector<Received> push(const std::uint8_t* data, std::size_t size, Clock::time_point) override
    {
        pending_.insert(pending_.end(), data, data + size);
        std::vector<Received> out;
        while (!pending_.empty()) {
            std::size_t length = requestLength(pending_.data(), pending_.size());
            if (length == 0 || (length != kLengthUnknown && pending_.size() < length)) {
                break;
            }
            // The length of an unknown function cannot be told and no silence is measured here, so
            // all that has arrived is taken as one frame.
            if (length == kLengthUnknown) {
                length = pending_.size();
            }
            ModbusFrame frame = takeFront(pending_, length);
            const bool good = crcMatches(frame);
            out.push_back(request(std::move(frame)));
            // After a bad CRC the length read from the frame may be wrong too, so the next frame's
            // start is unknown. Of two 8-byte requests in one push, the first spoiled, the first
            // is passed on and the other 8 bytes are dropped.
            if (!good && !pending_.empty()) {
                out.push_back(dropped(std::move(pending_), "dropped after a bad CRC"));
                pending_.clear();
            }
        }
        return out;
    }
    void reset() override { pending_.clear(); }

private:
    ModbusFrame pending_;
};

class MbapFramer : public Framer {
public:
    std::vector<Received> push(const std::uint8_t* data, std::size_t size, Clock::time_point) override
    {
        pending_.insert(pending_.end(), data, data + size);
        std::vector<Received> out;
        while (pending_.size() >= mbap::kHeaderSize) {
            const mbap::Header header = mbap::parseHeader(pending_.data());
            // With an impossible length the next header cannot be found, so everything pending
            // goes.
            if (header.length < 2 || header.length > mbap::kMaxLength) {
                out.push_back(dropped(std::move(pending_), "dropped: bad length " + std::to_string(header.length)));
                pending_.clear();
                break;
            }
            // The length counts the unit id, the header's last byte.
            const std::size_t aduSize = mbap::kHeaderSize - 1 + header.length;
            // A length of 6 gives 7 - 1 + 6 = 12 bytes; until they are all here, the header stays
            // pending and is parsed again on the next push.
            if (pending_.size() < aduSize) {
                break;
            }
            ModbusFrame adu = takeFront(pending_, aduSize);
            // The length was still usable, so only this one unit is dropped and the loop goes on
            // at the next header.
            if (header.protocolId != 0) {
                out.push_back(dropped(std::move(adu), "dropped: protocol id " + std::to_string(header.protocolId)));
                continue;
            }
            Received received;
            received.frame = mbap::toRtu(adu);
            received.wire = std::move(adu);
            // Kept for wrap(), which puts the same id on the reply so that the client can match
            // the two.
            received.transactionId = header.transactionId;
            out.push_back(std::move(received));
        }
        return out;
    }
    ModbusFrame wrap(const ModbusFrame& reply, const Received& request) const override
    {
        return mbap::fromRtu(reply, request.transactionId.value_or(0));
    }
    void reset() override { pending_.clear(); }

private:
    ModbusFrame pending_;
};

}  // namespace

std::vector<Received> Framer::idle(Clock::time_point)
{
    return {};
}

std::optional<Framer::Clock::time_point> Framer::silenceEnds() const
{
    return std::nullopt;
}

ModbusFrame Framer::wrap(const ModbusFrame& reply, const Received&) const
{
    return reply;
}

std::unique_ptr<Framer> makeSerialFramer(int baud)
{
    return std::make_unique<SerialFramer>(baud);
}

std::unique_ptr<Framer> makeRtuStreamFramer()
{
    return std::make_unique<RtuStreamFramer>();
}

std::unique_ptr<Framer> makeMbapFramer()
{
    return std::make_unique<MbapFramer>();
}

}  // namespace zentravo::sim
