#pragma once
/// \file
/// How requests and replies are framed on a transport: one Framer per wire format. The bus hands
/// a framer each request as an RTU frame and gets the reply back as one, so its checks, its lock
/// and its timing rules are the same whatever the wire carries; the transport below only moves
/// bytes.

#include <chrono>
#include <cstddef>
#include <memory>

#include "zentravo/modbus_rtu.h"

namespace zentravo {

/// The wire formats the library frames.
enum class Framing {
    rtu,   ///< RTU frames: address, PDU, CRC; a reply ends at the line's silence or its expected length.
    mbap,  ///< Modbus TCP: MBAP header (transaction id, protocol, length, unit id), PDU; no CRC.
};

/// What a framer reads and writes through: the bus's transport under the bus's rules. Each call
/// throws zentravo::Error as a transaction does (see Bus).
class FrameLine {
public:
    using Clock = std::chrono::steady_clock;  ///< The clock of every time point here.

    /// The `by` of a read held to its own timeouts alone: the first read of a reply, whose limit
    /// the reply's later reads keep.
    static constexpr Clock::time_point kOwnLimit = Clock::time_point::max();

    /// Discards what has arrived unread, shows `frame` to the bus's observer and writes it.
    /// \throws zentravo::Error: notConnected, writeFailed, writeIncomplete.
    virtual void send(const ModbusFrame& frame) = 0;
    /// Reads up to `wanted` bytes into `buffer` from `at` (the buffer is large enough) and returns
    /// how many came. `due`: all of them are expected (their length is known), so the transport
    /// may hand them over at once. The read ends by `by` at the latest, earlier by its own
    /// timeouts: `wanted` bytes, 50 ms after the last byte, or 10 ms x `wanted` + the timeout base.
    /// \throws zentravo::Error: readFailed, setupFailed.
    virtual std::size_t read(ModbusFrame& buffer, std::size_t at, std::size_t wanted, bool due,
                             Clock::time_point by) = 0;
    /// When one read of `bytes` started at `start` gives up by its own timeouts.
    virtual Clock::time_point readLimit(Clock::time_point start, std::size_t bytes) const = 0;
    /// Whether a reply is to end as soon as the bytes its request calls for have come (see
    /// Bus::setLengthFraming).
    virtual bool lengthFraming() const = 0;
    /// Says that a reply ended at its last byte, so the line's frame silence is still to come
    /// before the next request.
    virtual void replyEnded() = 0;
    /// Shows a reply as read, before its checks, to the bus's observer.
    virtual void observeReply(const ModbusFrame& reply) = 0;

protected:
    ~FrameLine() = default;
};

/// One wire format's framing of requests and replies. A framer serves one bus; the bus calls it
/// under its lock, one call at a time, so it may keep state across transactions without a lock
/// of its own. Implement it to carry the bus over another wire format.
class Framer {
public:
    virtual ~Framer() = default;

    /// Whether a reply is paired with its request on the wire (a transaction id), so that an
    /// answer coming after its transaction gave up cannot be taken for the next one's. Where it
    /// is not, the bus waits such an answer out after a failed reply (see Bus).
    virtual bool pairsReplies() const = 0;
    /// Sends `request` (an RTU frame, CRC included) and returns its reply as an RTU frame, CRC
    /// included, for the bus's checks; empty when nothing came. A reply the wire format itself
    /// shows to be malformed throws zentravo::Error.
    virtual ModbusFrame exchange(FrameLine& line, const ModbusFrame& request) = 0;
    /// Sends the broadcast `request` (an RTU frame); nothing is read.
    virtual void broadcast(FrameLine& line, const ModbusFrame& request) = 0;
};

/// RTU frames as they are (Framing::rtu): a reply ends by its expected length (with length
/// framing) or by the line's 50 ms silence; no pairing of replies.
std::unique_ptr<Framer> makeRtuFramer();
/// Modbus TCP (Framing::mbap): each request carries a new transaction id; a reply with another id
/// is read past and discarded, within the limit a silent server would get ("Read timeout (no
/// data)" once it has passed); a header with a protocol id other than 0 is Errc::protocolMismatch,
/// one whose length disagrees with what came Errc::lengthMismatch.
std::unique_ptr<Framer> makeMbapFramer();
/// The framer of `framing`.
std::unique_ptr<Framer> makeFramer(Framing framing);

}  // namespace zentravo
