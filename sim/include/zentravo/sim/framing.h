#pragma once
// How the simulator finds requests in what it receives, as pure functions of bytes and time: on a
// serial line by length and by the line's silence, over TCP by length alone (a stream has no
// silence), and in Modbus TCP by the MBAP header. Each gives the request as an RTU frame, so the
// slaves need not know what carried it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zentravo/modbus_rtu.h"

namespace zentravo::sim {

// A request, or bytes dropped without forming one.
struct Received {
    ModbusFrame frame;  // the request as an RTU frame, CRC included; empty when dropped
    ModbusFrame wire;   // the bytes as received
    std::string note;   // why they were dropped
    std::optional<std::uint16_t> transactionId;  // Modbus TCP's, echoed in the reply

    bool isRequest() const { return !frame.empty(); }
};

class Framer {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Framer() = default;

    // Adds bytes received at `now` and returns what they complete.
    virtual std::vector<Received> push(const std::uint8_t* data, std::size_t size, Clock::time_point now) = 0;
    // What a silence ending by `now` completes or drops.
    virtual std::vector<Received> idle(Clock::time_point now);
    // When the silence after the pending bytes ends, where a silence ends anything.
    virtual std::optional<Clock::time_point> silenceEnds() const;
    // The reply to `request` (an RTU frame, CRC included) as it goes out.
    virtual ModbusFrame wrap(const ModbusFrame& reply, const Received& request) const;
    // Forgets pending bytes: a new connection starts a new stream.
    virtual void reset() = 0;
};

// A serial line at `baud` bit/s: frames end by their length from the function code, or at the
// frame silence, which also drops an unfinished frame.
std::unique_ptr<Framer> makeSerialFramer(int baud);

// RTU frames over a TCP stream, cut by length from the function code. A function whose layout is
// not known takes everything received so far. After a frame with a bad CRC the stream is out of
// step: what else has arrived is dropped, and the next bytes start a new frame.
std::unique_ptr<Framer> makeRtuStreamFramer();

// Modbus TCP: each ADU is its MBAP header's length long. An ADU whose protocol id is not 0 is
// dropped; a length below 2 or above 254 leaves no way to find the next ADU, so everything
// received so far is dropped. Replies carry the request's transaction id.
std::unique_ptr<Framer> makeMbapFramer();

}  // namespace zentravo::sim
