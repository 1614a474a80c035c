#pragma once
// One Modbus RTU master on one transport: the lock, the framing, the checks every reply gets,
// the recovery after a failed reply, and the three register operations for any slave address.
// Several controller clients may share one bus (std::shared_ptr), as devices share one RS-485
// line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zentravo/error.h"
#include "zentravo/modbus_rtu.h"
#include "zentravo/serial_transport.h"
#include "zentravo/transport.h"

namespace zentravo {

enum class FrameDirection { request, reply };
using FrameObserver = std::function<void(FrameDirection, const ModbusFrame&)>;

// Why the last connect failed: the step (Errc::openFailed, getStateFailed, setStateFailed,
// setTimeoutsFailed), the OS error of a failed open, and the line connect reports for it.
struct ConnectFailure {
    Errc code = Errc::none;
    unsigned long osError = 0;
    std::string message;
};

// Thread safety: distinct objects, safe. One object shared by several threads and clients, safe:
// connect, disconnect and each whole transaction hold the bus's lock, so no transaction's bytes
// are ever interleaved with another's. Separate transactions are not grouped: another thread's
// may fall between two of one caller's.
class Bus {
public:
    // `timeoutSeconds` is the timeout base of every read and write: a read gives up after
    // 10 ms x 256 + the base, truncated to whole milliseconds and clamped to 0 ... 2^32 - 1 ms.
    Bus(std::unique_ptr<Transport> transport, double timeoutSeconds);
    // A bus on the serial port `portName` at `baudRate` bit/s, 8N1.
    static std::shared_ptr<Bus> serial(const std::string& portName, int baudRate, double timeoutSeconds);
    // A bus on the serial port `portName` with the speed, parity, stop bits and RS-485 mode of
    // `settings`. What the line cannot carry (parity on a pseudo-terminal, RS-485 where the
    // driver has no such mode) makes connect fail with "Error setting serial state (...)".
    static std::shared_ptr<Bus> serial(const std::string& portName, const LineSettings& settings,
                                       double timeoutSeconds);
    // A bus on the transport `portName` picks (zentravo/transports.h): the serial port of that
    // name with `line`, or a TCP connection for tcp://HOST:PORT and mbtcp://HOST:PORT, whose
    // connect the timeout base bounds as well.
    static std::shared_ptr<Bus> open(const std::string& portName, const LineSettings& line, double timeoutSeconds);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Opens and sets up the line with the read timeouts: 50 ms between bytes, 10 ms per byte +
    // the base in all. Returns true at once when already open. On failure returns false, the
    // line stays closed and lastConnectFailure() tells why; nothing is printed or thrown.
    bool connect();
    ConnectFailure lastConnectFailure() const;
    // Closes the line if open; safe at any time, any number of times.
    void disconnect();
    bool isConnected() const;
    const std::string& portName() const;

    // One request to `slaveId` (its low 8 bits go on the wire) and its reply. Each failure
    // throws zentravo::Error. A read of other than 1-125 registers or a write of other than
    // 1-123 is refused before anything is sent (Errc::valueOutOfRange).
    //
    // A reply is accepted only as the answer to its own request (address, function, length,
    // byte count, and for writes the echo). Modbus RTU carries no transaction id, so after a
    // transaction failed on its reply (a timeout, a CRC error, any mismatch; not a Modbus
    // exception, which is a whole answer) its answer may still come late. The next transaction
    // then first waits until the timeout base (at least 50 ms) has passed since the failure and
    // the line has been quiet for 50 ms, discarding what arrives, so no late answer is taken for
    // its own. On a line that never falls quiet that wait ends after at most the timeout base +
    // 10 ms x 256 + the timeout base, and the request goes out anyway. A transaction that
    // follows a success does not wait at all.
    //
    // On a serial line the bus keeps the line's frame silence (3.5 character times, at least
    // 1.75 ms above 19200 bit/s) between a reply and the next request: after a reply that length
    // framing ended at its last byte; one that ended by the 50 ms gap has had it already. Over Modbus TCP (a transport
    // with MBAP framing) each request carries a transaction id; a reply with another id is an
    // answer to an earlier question, and is read past and discarded, so no wait after a failure
    // is needed there.
    RegisterValues readHoldingRegisters(int slaveId, std::uint16_t first, int count);
    void writeSingleRegister(int slaveId, std::uint16_t reg, std::uint16_t value);
    void writeMultipleRegisters(int slaveId, std::uint16_t first, const RegisterValues& values);

    // Writes to every slave at once (address 0): nothing answers, so nothing is read, and the
    // next request waits kBroadcastTurnaround, the time the slaves are given to act on it.
    static constexpr std::chrono::milliseconds kBroadcastTurnaround{100};
    void broadcastWriteSingleRegister(std::uint16_t reg, std::uint16_t value);
    void broadcastWriteMultipleRegisters(std::uint16_t first, const RegisterValues& values);

    // Optional observer of the raw bytes on the line, for tracing; none by default. It is
    // called with each request just before it is written and with each reply as read, before
    // the reply is checked (not when nothing arrived). It runs on the thread doing the
    // transaction while the bus's lock is held, so it must be quick, must not throw and must not
    // call back into the bus or a client on it.
    void setFrameObserver(FrameObserver observer);

    // Length framing, off by default: a reply then ends as soon as the bytes its request calls
    // for have arrived (5 + 2n for a read of n registers, 8 for a write, 5 for an exception)
    // instead of 50 ms after its last byte; a reply of any other shape still ends by that
    // silence, and every reply check stays. The first read asks for two bytes only, so a silent
    // controller is given up after 20 ms + the timeout base. While it is on, the transport is
    // asked to hand on received bytes at once, where it has such a mode; turning it off puts it
    // back as found.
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
    ModbusFrame receiveFrame(const ModbusFrame& request);
    // The reply to the ADU with `transactionId`, as the RTU frame it carries.
    ModbusFrame receiveAdu(std::uint16_t transactionId);
    // `due`: all `wanted` bytes are expected (their length is known), not just room for them.
    std::size_t readInto(ModbusFrame& buffer, std::size_t at, std::size_t wanted, bool due);

    const std::unique_ptr<Transport> transport_;
    const Timeouts timeouts_;
    mutable std::mutex mutex_;
    FrameObserver observer_;
    bool lengthFraming_ = false;
    ConnectFailure failure_;
    // Set when a reply failed and a late one may still come.
    bool lineInDoubt_ = false;
    Clock::time_point failedAt_;
    // No request goes out before this: the frame silence after a reply, the turnaround after a
    // broadcast.
    Clock::time_point lineFreeAt_;
    std::uint16_t transactionId_ = 0;
};

}  // namespace zentravo
