#pragma once
/// \file
/// One Modbus RTU master on one transport: the lock, the framing, the checks every reply gets,
/// the recovery after a failed reply, and the three register operations for any unicast slave
/// address (1-247; see zentravo/slave_address.h) and as broadcasts.
/// Several controller clients may share one bus (std::shared_ptr), as devices share one RS-485
/// line.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zentravo/error.h"
#include "zentravo/framer.h"
#include "zentravo/modbus_rtu.h"
#include "zentravo/serial_transport.h"
#include "zentravo/slave_address.h"
#include "zentravo/transport.h"
#include "zentravo/transports.h"

namespace zentravo {

/// Which way a frame went.
enum class FrameDirection {
    request,  ///< Written to the line.
    reply,    ///< Read from the line, before its checks.
};
/// Sees each frame on the line (see Bus::setFrameObserver).
using FrameObserver = std::function<void(FrameDirection, const ModbusFrame&)>;

/// Why the last connect failed: the step (Errc::openFailed, getStateFailed, setStateFailed,
/// setTimeoutsFailed; from a client's connect also valueOutOfRange, for its slave address), or
/// Errc::cancelled ("Cancelled") for a connect Bus::cancel() ended, the OS error of a failed
/// open, and the line connect reports for it.
struct ConnectFailure {
    Errc code = Errc::none;     ///< The step that failed; Errc::none when none did.
    unsigned long osError = 0;  ///< errno, GetLastError() or WSAGetLastError() of a failed open; else 0.
    std::string message;        ///< The line, e.g. "Error opening serial port: COM3 (Error: 2)".
};

/// One Modbus master on one line, shared by the clients of the controllers on it.
///
/// Every transaction throws zentravo::Error on failure: Errc::notConnected when the line is not
/// open; writeFailed, writeIncomplete, readFailed, timeout and setupFailed from the line;
/// responseTooShort, crc, slaveMismatch, lengthMismatch, functionMismatch, echoMismatch,
/// protocolMismatch (Modbus TCP) and modbusException from the reply; valueOutOfRange for a
/// slave address outside 1-247 or a count the wire cannot carry. A failure leaves the bus
/// usable: the next transaction goes out as usual (after the wait described at
/// readHoldingRegisters()).
///
/// A TCP connection the peer closes (or that breaks) is not connected from when the transport
/// sees its end: at once while nothing unread is left before it, else at the next transaction's
/// start. isConnected() is false from then on, the transaction under way fails with readFailed
/// or writeFailed, and every later one with notConnected, without waiting, until connect()
/// opens a new connection.
///
/// Thread safety: distinct objects, safe. One object shared by several threads and clients, safe:
/// connect, disconnect and each whole transaction hold the bus's lock, so no transaction's bytes
/// are ever interleaved with another's. Separate transactions are not grouped: another thread's
/// may fall between two of one caller's.
/// cancel() alone does not wait for the lock: it is the one call meant for another thread to
/// end a transaction in progress (see cancel()).
class Bus {
public:
    /// A bus on `transport`, not yet connected. `timeoutSeconds` is the timeout base of every
    /// read and write: a read gives up after 10 ms x 256 + the base, truncated to whole
    /// milliseconds and clamped to 0 ... 2^32 - 1 ms (below zero or not a number: 0). The
    /// transport carries RTU frames (makeRtuFramer()).
    Bus(std::unique_ptr<Transport> transport, double timeoutSeconds);
    /// A bus on the transport of `link`, framed by its framer, as Bus(transport, timeoutSeconds).
    Bus(Link link, double timeoutSeconds);
    /// A bus on the transport `portName` picks, with its framer (zentravo/transports.h): the
    /// serial port of that name with `line`, or a TCP connection for tcp://HOST:PORT and
    /// mbtcp://HOST:PORT, whose connect the timeout base bounds as well. What the line cannot
    /// carry (parity on a pseudo-terminal, RS-485 where the driver has no such mode) makes connect
    /// fail with "Error setting serial state (...)". A malformed name, or one of a scheme the
    /// library does not know, fails at connect, not here, and the failure's message says why.
    static std::shared_ptr<Bus> open(const std::string& portName, const LineSettings& line, double timeoutSeconds);
    /// As open(), with `settings` for a serial port; any other port name opens as well.
    static std::shared_ptr<Bus> serial(const std::string& portName, const LineSettings& settings,
                                       double timeoutSeconds);
    /// As open(), with a serial port at `baudRate` bit/s, 8N1.
    static std::shared_ptr<Bus> serial(const std::string& portName, int baudRate, double timeoutSeconds);
    /// Closes the line if open, as disconnect() does: after a failed reply it first waits out
    /// the late answer, so that the next program on the line does not get it.
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    /// Opens and sets up the line with the read timeouts: 50 ms between bytes, 10 ms per byte +
    /// the base in all. Returns true at once when already open; a TCP connection the peer has
    /// closed is not open, so it is made again. On failure returns false and the line stays
    /// closed; nothing is printed or thrown. `failure` is set to why (code Errc::none on
    /// success), so that each caller gets its own connect's outcome even while other threads
    /// connect the same bus. Where disconnect() could not wait out a late answer (the line had
    /// broken), the new connection's first transaction waits for it instead.
    bool connect(ConnectFailure& failure);
    /// As connect(failure), with the failure kept for lastConnectFailure().
    bool connect();
    /// Why the last connect, of either form and on any thread, failed; code Errc::none after a
    /// success or before any connect. connect(failure) tells a caller of its own connect alone.
    /// It stays because the client's bool connect() and lastConnectFailure() give the bus's
    /// last outcome, and that pair is the client's fixed API; any other caller takes
    /// connect(failure).
    ConnectFailure lastConnectFailure() const;
    /// Closes the line if open; safe at any time, any number of times. After a transaction that
    /// failed on its reply, the late answer it may still have is first waited out and discarded,
    /// as the next transaction would (see readHoldingRegisters(); at most the timeout base +
    /// 10 ms x 256 + the timeout base after the failure), so it answers nothing asked on the next
    /// connection, nor in the next program that opens the port. Over a connection the peer has
    /// closed there is nothing to wait on: the next connect()'s first transaction waits instead.
    void disconnect();
    /// Whether the line is open; false once the peer has closed a TCP connection (see Bus).
    bool isConnected() const;
    /// The port name the transport was made with, as failure lines show it.
    const std::string& portName() const;

    /// Reads `count` holding registers of `slaveId` from `first` (function 0x03): one request
    /// and its reply. Each failure throws zentravo::Error (see Bus). A slave address outside
    /// 1-247 (checkSlaveAddress: "Value out of range: slave N (1 to 247)"), a read of other than
    /// 1-125 registers or a write of other than 1-123 is refused before anything is sent
    /// (Errc::valueOutOfRange); address 0 is for the broadcast calls only.
    ///
    /// A reply is accepted only as the answer to its own request (address, function, length,
    /// byte count, and for writes the echo). Modbus RTU carries no transaction id, so after a
    /// transaction failed on its reply (a timeout, a CRC error, any mismatch; not a Modbus
    /// exception, which is a whole answer) its answer may still come late. The next transaction
    /// then first waits until the timeout base (at least 50 ms) has passed since the failure and
    /// the line has been quiet for 50 ms, discarding what arrives, so no late answer is taken for
    /// its own; when nothing at all arrived since the failure, the line has been quiet through
    /// that wait, and it ends with it. On a line that never falls quiet that wait ends after at most the timeout base +
    /// 10 ms x 256 + the timeout base, and the request goes out anyway. A transaction that
    /// follows a success does not wait at all.
    ///
    /// On a serial line the bus keeps the line's frame silence (3.5 character times, at least
    /// 1.75 ms above 19200 bit/s) between a reply and the next request: after a reply that length
    /// framing ended at its last byte; one that ended by the 50 ms gap has had it already. Over
    /// Modbus TCP (a framer that pairs replies, makeMbapFramer()) each request carries a
    /// transaction id; a reply with another id is an answer to an earlier question, and is read
    /// past and discarded, so no wait after a failure is needed there.
    ///
    /// A transaction's reply has one time limit, from the start of its first read: where nothing
    /// comes, that read's (20 ms + the timeout base with length framing, 10 ms x 256 + the base
    /// without, 70 ms + the base over Modbus TCP, whose first read is the 7-byte header). A reply
    /// read in two parts keeps the limit one read of all of it would have had, never a second
    /// timeout base. Replies with another transaction id count against the limit of a silent
    /// server: however many come, the transaction fails as against one, with Errc::timeout
    /// ("Read timeout (no data)"), once that limit has passed.
    /// \throws zentravo::Error with any code of a transaction (see Bus); valueOutOfRange for a
    ///         slave address outside 1-247 or another count.
    RegisterValues readHoldingRegisters(int slaveId, std::uint16_t first, int count);
    /// Writes one register of `slaveId` (function 0x06), as readHoldingRegisters() does its read;
    /// the reply must echo the request.
    /// \throws zentravo::Error with any code of a transaction; valueOutOfRange for a slave address
    ///         outside 1-247, modbusException when the slave refuses the write.
    void writeSingleRegister(int slaveId, std::uint16_t reg, std::uint16_t value);
    /// Writes 1-123 registers of `slaveId` from `first` (function 0x10) in one request; the reply
    /// must echo its start address and quantity.
    /// \throws zentravo::Error with any code of a transaction; valueOutOfRange for a slave address
    ///         outside 1-247 or another count, modbusException when the slave refuses the write.
    void writeMultipleRegisters(int slaveId, std::uint16_t first, const RegisterValues& values);

    /// The wait before the request that follows a broadcast: the time the slaves are given to
    /// act on it.
    static constexpr std::chrono::milliseconds kBroadcastTurnaround{100};
    /// Writes one register of every slave at once (address 0): nothing answers, so nothing is
    /// read, and the next request waits kBroadcastTurnaround.
    /// \throws zentravo::Error: notConnected, writeFailed, writeIncomplete, or setupFailed and
    ///         readFailed while the line settles after an earlier failure.
    void broadcastWriteSingleRegister(std::uint16_t reg, std::uint16_t value);
    /// Writes 1-123 registers of every slave at once, as broadcastWriteSingleRegister() does.
    /// \throws zentravo::Error as broadcastWriteSingleRegister(); valueOutOfRange for another
    ///         count.
    void broadcastWriteMultipleRegisters(std::uint16_t first, const RegisterValues& values);

    /// Ends, with Errc::cancelled ("Cancelled"), the transaction in progress and every one waiting
    /// for the bus's lock at the time of the call; one that starts later is not touched. Safe
    /// from any thread at any time; it does not wait for the bus's lock, and returns at once. A read
    /// waiting on the line ends at once where the transport can be interrupted (serial and TCP
    /// ports, the in-memory transport; see Transport::interrupt()), else at its timeout. A
    /// transaction cancelled after its request went out leaves the line in doubt exactly as a
    /// failed reply does: the next transaction first waits out and discards a late answer (see
    /// readHoldingRegisters()), so no part of this reply is taken for the next one's. One
    /// cancelled before its request is sent sends nothing. A request being written is finished
    /// first, never cut. It also ends the wait of a disconnect() for a late answer, leaving the
    /// line in doubt for the next connection, and a connect() of a TCP connection still being
    /// made, which then fails with Errc::cancelled.
    void cancel();

    /// Optional observer of the raw bytes on the line, for tracing; none by default (an empty
    /// function removes it). It is called with each request just before it is written and with
    /// each reply as read, before the reply is checked (not when nothing arrived). It runs on the
    /// thread doing the transaction while the bus's lock is held, so it must be quick, must not
    /// throw and must not call back into the bus or a client on it. Setting it takes the bus's
    /// lock, so it waits for a transaction in progress.
    void setFrameObserver(FrameObserver observer);

    /// Length framing, on by default (off on the bus of the client constructor that names a
    /// port, whose replies end as the demo's do): a reply ends as soon as the bytes its request
    /// calls for have arrived (5 + 2n for a read of n registers, 8 for a write, 5 for an
    /// exception); off, 50 ms after its last byte. A reply of any other shape still ends by that
    /// silence, and every reply check stays. The first read asks for two bytes only, so a silent
    /// controller is given up after 20 ms + the timeout base. The transport is asked for each
    /// read's bytes once all have come (Transport::readExpected), and, while length framing is
    /// on, to hand on received bytes at once where it has such a mode; turning it off puts that
    /// back as found. Takes the bus's lock, like a transaction. Does not throw.
    void setLengthFraming(bool on);

private:
    using Clock = std::chrono::steady_clock;

    // The one path of every transaction; returns the registers a read carried.
    RegisterValues transact(int slaveId, const ModbusFrame& request);
    void broadcast(const ModbusFrame& request);
    // Takes the lock's holder to the moment the line may carry the next request.
    void settleLine();
    void waitForLine();
    void sendFrame(const ModbusFrame& frame);
    // When a read of `bytes` started at `start` gives up by the line's timeouts.
    Clock::time_point readLimit(Clock::time_point start, std::size_t bytes) const;
    // `due`: all `wanted` bytes are expected (their length is known), not just room for them.
    // The read ends by `by` at the latest, earlier when its own timeouts end it.
    std::size_t readInto(ModbusFrame& buffer, std::size_t at, std::size_t wanted, bool due, Clock::time_point by);
    class Line;

    const std::unique_ptr<Transport> transport_;
    const std::unique_ptr<Framer> framer_;
    const Timeouts timeouts_;
    mutable std::mutex mutex_;
    FrameObserver observer_;
    bool lengthFraming_ = true;
    ConnectFailure failure_;
    // Under the lock: the call that took `epoch` before the lock begins.
    void startCall(unsigned epoch);
    // Throws Errc::cancelled when cancel() was called since the call's epoch was taken.
    void checkCancelled();
    // Counts cancel() calls; a call takes the count before the lock, and is cancelled once it
    // has moved on.
    std::atomic<unsigned> cancels_{0};
    std::mutex cancelMutex_;
    unsigned epoch_ = 0;
    // Set when a reply failed and a late one may still come.
    bool lineInDoubt_ = false;
    Clock::time_point failedAt_;
    // No request goes out before this: the frame silence after a reply, the turnaround after a
    // broadcast.
    Clock::time_point lineFreeAt_;
};

}  // namespace zentravo
