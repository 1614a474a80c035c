#pragma once
// The slave side's framing as pure functions of bytes and time: where a request frame ends, by
// its function code or by the line's silence (zentravo/rtu_framing.h). No port, no clock read:
// the caller passes the time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zentravo/modbus_rtu.h"

namespace zentravo::sim {

// requestLength() of a frame whose function's layout is not known: such a frame ends with the
// line's silence.
constexpr std::size_t kLengthUnknown = static_cast<std::size_t>(-1);
// Length of the request frame that starts with the `size` bytes at `data`, told by its function
// code: 0 while too few bytes have arrived to tell, kLengthUnknown for a function whose layout
// is not known. Pure.
std::size_t requestLength(const std::uint8_t* data, std::size_t size);

// Cuts a received byte stream into request frames: by length from the function code, and
// after a silence, which also drops an incomplete frame so the next one is found again.
// Throws nothing but std::bad_alloc. Thread safety: distinct objects, safe; one object, unsafe.
class FrameAssembler {
public:
    using Clock = std::chrono::steady_clock;  // The clock of the times passed in.

    // An assembler that ends a frame after `silence` without a byte (see frameSilence()).
    explicit FrameAssembler(std::chrono::nanoseconds silence);

    // A frame, or bytes that formed none.
    struct Piece {
        ModbusFrame bytes;      // The bytes, in the order received.
        bool complete = false;  // False: bytes dropped at a silence, no frame.
    };

    // Adds bytes received at `now` and returns what they complete.
    std::vector<Piece> push(const std::uint8_t* data, std::size_t size, Clock::time_point now);
    // Ends the pending bytes if the silence has passed by `now`.
    std::vector<Piece> idle(Clock::time_point now);
    // When the silence after the pending bytes ends, if any are pending.
    std::optional<Clock::time_point> silenceEnds() const;

private:
    void takeFrames(std::vector<Piece>& out);
    std::chrono::nanoseconds silence_;
    ModbusFrame pending_;
    Clock::time_point lastByte_{};
};

}  // namespace zentravo::sim
