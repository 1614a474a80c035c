#pragma once
/// \file
/// Client for a servo-stepper motion controller spoken to in Modbus RTU: the controller's
/// register map, its motions and reads, and a live monitor, over a zentravo::Bus.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zentravo/bus.h"
#include "zentravo/console.h"
#include "zentravo/error.h"
#include "zentravo/modbus_rtu.h"
#include "zentravo/motion.h"
#include "zentravo/slave_address.h"

class Zentravo_p_rtu_Servo;

namespace zentravo {

/// The reported values, read together from 0x0418-0x041B.
struct Status {
    std::int32_t position = 0;  ///< Position, signed 32 bits (0x0418 high word, 0x0419 low word).
    int speed = 0;              ///< Signed percent; + toward larger positions, 0 at rest.
    int current = 0;            ///< Signed.
};

/// One poll of the monitor: the values, or the error that ended it.
struct Sample {
    std::chrono::system_clock::time_point time;  ///< When the poll ended.
    Status status;                               ///< The values, when !error.
    std::optional<Error> error;                  ///< The poll's failure, if it failed.
};
/// Receives each sample of the monitor, on the monitoring thread.
using SampleHandler = std::function<void(const Sample&)>;

/// Starts every controller on `bus` in the same instant: one broadcast write of 1 to the trigger
/// word, which no controller answers. Load each one's motion block first with
/// moveTo(..., trigger = false). The next request on the bus waits Bus::kBroadcastTurnaround.
/// \throws zentravo::Error as a broadcast does (Bus::broadcastWriteSingleRegister): notConnected,
///         writeFailed, writeIncomplete, setupFailed or readFailed.
void triggerTogether(Bus& bus);

/// What startTogether loads into each member's motion block 0x0102-0x0107.
struct MotionBlock {
    std::int32_t position = 0;  ///< The target position.
    int speed = kDefaultSpeed;    ///< Percent.
    int force = kDefaultForce;    ///< Percent.
    int paramA = kDefaultParamA;  ///< Motion parameter A.
    int paramB = kDefaultParamB;  ///< Motion parameter B.
};

/// Runs one transaction of startTogether: calls `transaction` and may call it again after a
/// failed reply, as the caller's retry rule has it; throws what the last call threw.
using TransactionRunner = std::function<void(const std::function<void()>& transaction)>;

/// Why startTogether started nothing. code() and exceptionCode() are those of the member's own
/// failure; what() is "Zentravo_p_rtu_Servo Error: slave N: " + that failure's detail +
/// "; no motion started", then what aftermath() says when members had been loaded.
class GroupStartError : public Error {
public:
    /// `slave` failed with `cause`; `putBack` are the members loaded before and put back,
    /// `notPutBack` those whose put-back failed, each with its own failure.
    GroupStartError(int slave, const Error& cause, std::vector<int> putBack,
                    std::vector<std::pair<int, Error>> notPutBack);

    /// The slave address of the member whose read or load failed.
    int slave() const noexcept { return slave_; }
    /// That member's failure, as its client threw it.
    const Error& cause() const noexcept { return cause_; }
    /// The members that had been loaded and were put back where they are.
    const std::vector<int>& putBack() const noexcept { return putBack_; }
    /// The members that had been loaded and could not be put back, each with why: each still
    /// holds the new target and starts toward it on a later broadcast of the trigger.
    const std::vector<std::pair<int, Error>>& notPutBack() const noexcept { return notPutBack_; }
    /// "slave 1 put back at its position", "slaves 1, 2 put back at their positions", then for
    /// each put-back that failed "slave 3 could not be put back (DETAIL) and may still start on
    /// a later broadcast of the trigger", joined by "; "; empty when nothing had been loaded.
    std::string aftermath() const;

private:
    int slave_;
    Error cause_;
    std::vector<int> putBack_;
    std::vector<std::pair<int, Error>> notPutBack_;
};

/// Starts the controllers of `group` in the same instant toward `motion`, or none of them, and
/// leaves none of them waiting for a later broadcast:
///  1. reads each member's position, so each is known to answer before anything is loaded;
///  2. loads each member's motion block with `motion` and the trigger word 0;
///  3. if a load fails, loads each member loaded before with the position read in step 1 as
///     its target (the rest of `motion` alike, trigger word 0), so that a later broadcast of
///     the trigger leaves it where it is; the failing member too, as its write may have taken
///     effect with only the reply lost, unless the failure says it did not (valueOutOfRange,
///     notConnected, modbusException);
///  4. otherwise broadcasts the trigger once (triggerTogether).
/// Each transaction of steps 1-3 goes through `run` when it is given. An empty group sends
/// nothing. Writes no line to any member's sink.
/// \pre Every member is not null and is a client on `bus`.
/// \throws zentravo::GroupStartError when a read or a load fails: the failing member's code,
///         nothing broadcast; for a value of `motion` the wire cannot carry, valueOutOfRange,
///         after the reads and before any load is sent.
/// \throws zentravo::Error with Errc::valueOutOfRange before anything is sent when a member is
///         a client on another bus; the broadcast's codes (triggerTogether) when the broadcast
///         itself fails, after every member was loaded.
///
/// Thread safety: as the bus's transactions are. The start is not one transaction: another
/// thread's transactions may fall between its own, and one that loads or triggers a member
/// meanwhile is not undone.
void startTogether(Bus& bus, const std::vector<Zentravo_p_rtu_Servo*>& group, const MotionBlock& motion,
                   const TransactionRunner& run = {});

}  // namespace zentravo

/// One controller at one slave address: its motions, its reads and a live monitor.
///
/// Every transaction throws zentravo::Error on failure, with the codes of the bus
/// (zentravo::Bus): notConnected; the line's writeFailed, writeIncomplete, readFailed, timeout,
/// setupFailed; the reply's responseTooShort, crc, slaveMismatch, lengthMismatch,
/// functionMismatch, echoMismatch, protocolMismatch (Modbus TCP) and modbusException; and
/// valueOutOfRange for what the wire cannot carry (a slave address outside 1-247 among them),
/// refused before anything is sent. connect() does not throw. Console lines go to the sink of
/// setOutput().
///
/// Thread safety: distinct objects, safe. One object, safe from several threads: every
/// transaction holds the bus's lock, and startMonitoring and stopMonitoring may be called from
/// any thread at any moment. The setters of the sink, the sample handler and the bus's observer
/// and framing are meant for set-up, before connect and startMonitoring.
class Zentravo_p_rtu_Servo {
public:
    /// A controller with a bus of its own on the port `portName` names: a serial port ("COM3",
    /// "/dev/ttyUSB0") at `baudRate` bit/s 8N1, or a gateway ("tcp://HOST:PORT" for RTU over TCP,
    /// "mbtcp://HOST:PORT" for Modbus TCP; see zentravo/transports.h). Does not touch the port
    /// and does not throw for a bad name or a slave address outside 1-247: connect() reports
    /// either, and for such an address opens nothing ("Invalid slave address: N (1 to 247)").
    /// Its replies end 50 ms after their last byte: length framing is off on this bus until
    /// setLengthFraming(true), where every other bus has it on.
    Zentravo_p_rtu_Servo(std::string portName, int slaveId, int baudRate, double timeoutSeconds);
    /// The controller at `slaveId` on a bus it shares with others. connect and disconnect act on
    /// the shared bus; destroying this client leaves the bus as it is.
    /// \throws zentravo::Error with Errc::valueOutOfRange for a slave address outside 1-247
    ///         (zentravo::checkSlaveAddress); address 0 is zentravo::triggerTogether's.
    Zentravo_p_rtu_Servo(std::shared_ptr<zentravo::Bus> bus, int slaveId);
    /// Stops live monitoring, then closes the port of a bus of its own.
    ~Zentravo_p_rtu_Servo();

    Zentravo_p_rtu_Servo(const Zentravo_p_rtu_Servo&) = delete;
    Zentravo_p_rtu_Servo& operator=(const Zentravo_p_rtu_Servo&) = delete;

    /// Opens and configures the port. Writes the reason for a failure to the sink (standard error
    /// by default) and returns false; never throws for port failures; lastConnectFailure() then
    /// tells the step and the OS error. Returns true at once if already open. A client made with
    /// a slave address outside 1-247 opens nothing and fails so every time.
    bool connect();
    /// Why the last connect failed (Errc::openFailed, getStateFailed, setStateFailed,
    /// setTimeoutsFailed), with the OS error and the line connect wrote; Errc::none after a
    /// success. For a client made with a slave address outside 1-247 always valueOutOfRange and
    /// that address's line, as no connect of it can succeed.
    zentravo::ConnectFailure lastConnectFailure() const;
    /// Closes the port if open; safe at any time, any number of times.
    void disconnect();

    /// Throws zentravo::Error (a std::runtime_error) with Errc::other and the message
    /// "Zentravo_p_rtu_Servo Error: " + message.
    [[noreturn]] static void throwError(const std::string& message);

    /// CRC-16/MODBUS of `bytes` (zentravo::rtu::crc16). Pure; safe from any thread.
    static std::uint16_t calculateCRC(const ModbusFrame& bytes);
    /// Reads `count` (1-125) holding registers from `first`, in one transaction (function 0x03).
    /// \throws zentravo::Error as any transaction; valueOutOfRange for another count.
    RegisterValues readHoldingRegisters(std::uint16_t first, int count);
    /// Writes one register (function 0x06).
    /// \throws zentravo::Error as any transaction; modbusException when the slave refuses it.
    void writeSingleRegister(std::uint16_t reg, std::uint16_t value);
    /// Writes 1-123 registers from `first` in one transaction (function 0x10).
    /// \throws zentravo::Error as any transaction; valueOutOfRange for another count,
    ///         modbusException when the slave refuses it.
    void writeMultipleRegisters(std::uint16_t first, const RegisterValues& values);

    /// Loads the motion block 0x0102-0x0108 in one write; with `trigger` set the motion starts
    /// and a line naming it is written to the sink. Every value but the position goes on the
    /// wire as 16 bits: one outside -32768...65535 is refused before anything is sent
    /// (Errc::valueOutOfRange, "Value out of range: <name> <value> (-32768 to 65535)"); the
    /// setters check alike.
    /// \throws zentravo::Error as any transaction; no trigger line is written when it fails.
    void moveTo(std::int32_t position, int speed, int force, int paramA, int paramB, bool trigger);
    /// Writes the target position (0x0102-0x0103) alone, without starting a motion.
    /// \throws zentravo::Error as any transaction.
    void setTargetPosition(std::int32_t position);
    /// Writes the speed in percent (0x0104) alone.
    /// \throws zentravo::Error as any transaction; valueOutOfRange outside -32768...65535.
    void setSpeed(int value);
    /// Writes the force in percent (0x0105) alone.
    /// \throws zentravo::Error as any transaction; valueOutOfRange outside -32768...65535.
    void setForce(int value);
    /// Writes motion parameter A (0x0106) alone.
    /// \throws zentravo::Error as any transaction; valueOutOfRange outside -32768...65535.
    void setMotionParamA(int value);
    /// Writes motion parameter B (0x0107) alone.
    /// \throws zentravo::Error as any transaction; valueOutOfRange outside -32768...65535.
    void setMotionParamB(int value);
    /// Writes 1 to the trigger word (0x0108): starts the motion as loaded. Writes no line.
    /// \throws zentravo::Error as any transaction.
    void triggerMotion();
    /// The reported position (0x0418-0x0419), in one transaction.
    /// \throws zentravo::Error as any transaction.
    std::int32_t readPosition();
    /// The target position as loaded (0x0102-0x0103), in one transaction: where the last
    /// motion went, or goes once triggered.
    /// \throws zentravo::Error as any transaction.
    std::int32_t readTargetPosition();
    /// One holding register.
    /// \throws zentravo::Error as any transaction.
    std::uint16_t readRegister(std::uint16_t reg);
    /// The reported speed (0x041A), signed percent.
    /// \throws zentravo::Error as any transaction.
    int readSpeed();
    /// The reported current (0x041B), signed.
    /// \throws zentravo::Error as any transaction.
    int readCurrent();
    /// Position, speed and current in one transaction, so they come from one instant.
    /// \throws zentravo::Error as any transaction.
    zentravo::Status readStatus();

    /// Live monitoring: a background thread polls every `intervalSeconds` plus the time of its
    /// reads. Without a handler it reads position, speed and current one by one and writes a
    /// line of them, or of the error, to the sink; with one it reads them with readStatus and
    /// hands each sample to `onSample` instead, on the monitoring thread (an exception it throws
    /// is written to the sink as a monitor error). A failed poll does not end the monitor.
    /// Does nothing while the monitor runs. A start during a stop waits for it and then starts.
    /// An interval below zero or not a number counts as 0, one beyond 4294967.295 s as that.
    /// \throws std::system_error when no thread can be started; nothing is then monitoring.
    void startMonitoring(double intervalSeconds);
    /// The same, handing each sample to `onSample`.
    void startMonitoring(double intervalSeconds, zentravo::SampleHandler onSample);
    /// Stops live monitoring and returns only after the thread has ended: after its 200 ms pause
    /// and the poll in progress, if any; the wait between polls ends as soon as it is stopped.
    /// Called from the monitor's own handler, it ends the loop after that pass and returns at
    /// once; the next stop, start or the destructor waits for the thread and prints the stop
    /// line. Safe when not monitoring. Does not throw.
    void stopMonitoring();

    /// Where this client's lines go; zentravo::consoleLine by default, an empty sink drops them.
    void setOutput(zentravo::LineSink sink);

    using FrameDirection = zentravo::FrameDirection;  ///< See zentravo::FrameDirection.
    using FrameObserver = zentravo::FrameObserver;    ///< See zentravo::FrameObserver.
    /// The bus's frame observer (zentravo::Bus::setFrameObserver), shared by every client on it.
    void setFrameObserver(FrameObserver observer);
    /// The bus's length framing (zentravo::Bus::setLengthFraming), shared by every client on it.
    void setLengthFraming(bool on);

    /// The slave address this client's requests carry.
    int slave() const { return slaveId; }

    /// The bus this client's transactions go through.
    const std::shared_ptr<zentravo::Bus>& bus() const { return busHandle; }

private:
    void monitorLoop(double intervalSeconds, zentravo::SampleHandler onSample);
    void endMonitorLoop();
    // Waits for an ended monitoring thread, if any, and says it stopped; under monitorMutex.
    void joinMonitor();
    void print(zentravo::Channel channel, const std::string& line) const;

    const int slaveId;
    const std::shared_ptr<zentravo::Bus> busHandle;
    const bool ownsBus;
    std::atomic<bool> monitoring{false};
    std::thread monitorThread;
    // The running monitor's thread, so that a stop from its own handler does not wait for itself.
    std::atomic<std::thread::id> monitorThreadId{};
    zentravo::LineSink output = zentravo::consoleLine;
    // Serialises startMonitoring and stopMonitoring; never taken by the monitoring thread.
    std::mutex monitorMutex;
    // Wakes the monitoring thread's pause between polls when monitoring stops.
    std::mutex wakeMutex;
    std::condition_variable wake;
};
