#pragma once
// Client for a servo-stepper motion controller spoken to in Modbus RTU: the controller's
// register map, its motions and reads, and a live monitor, over a zentravo::Bus.
//
// Thread safety: distinct objects, safe. One object, safe from several threads: every
// transaction holds the bus's lock, and startMonitoring and stopMonitoring may be called from
// any thread at any moment. The setters of the sink, the sample handler and the bus's observer
// and framing are meant for set-up, before connect and startMonitoring.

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

#include "zentravo/bus.h"
#include "zentravo/console.h"
#include "zentravo/error.h"
#include "zentravo/modbus_rtu.h"

namespace zentravo {

// The reported values, read together from 0x0418-0x041B.
struct Status {
    std::int32_t position = 0;
    int speed = 0;    // signed percent; + toward larger positions
    int current = 0;  // signed
};

// One poll of the monitor: the values, or the error that ended it.
struct Sample {
    std::chrono::system_clock::time_point time;  // when the poll ended
    Status status;                               // when !error
    std::optional<Error> error;
};
using SampleHandler = std::function<void(const Sample&)>;

// Starts every controller on `bus` in the same instant: one broadcast write of 1 to the trigger
// word, which no controller answers. Load each one's motion block first with
// moveTo(..., trigger = false). Throws zentravo::Error as a transaction does.
void triggerTogether(Bus& bus);

}  // namespace zentravo

class Zentravo_p_rtu_Servo {
public:
    // A controller with a bus of its own on the port `portName` names: a serial port ("COM3",
    // "/dev/ttyUSB0") at `baudRate` bit/s 8N1, or a gateway ("tcp://HOST:PORT" for RTU over TCP,
    // "mbtcp://HOST:PORT" for Modbus TCP; see zentravo/transports.h). Does not touch the port.
    Zentravo_p_rtu_Servo(std::string portName, int slaveId, int baudRate, double timeoutSeconds);
    // The controller at `slaveId` on a bus it shares with others. connect and disconnect act on
    // the shared bus; destroying this client leaves the bus as it is.
    Zentravo_p_rtu_Servo(std::shared_ptr<zentravo::Bus> bus, int slaveId);
    // Stops live monitoring, then closes the port of a bus of its own.
    ~Zentravo_p_rtu_Servo();

    Zentravo_p_rtu_Servo(const Zentravo_p_rtu_Servo&) = delete;
    Zentravo_p_rtu_Servo& operator=(const Zentravo_p_rtu_Servo&) = delete;

    // Opens and configures the port. Writes the reason for a failure to the sink (standard error
    // by default) and returns false; never throws for port failures; lastConnectFailure() then
    // tells the step and the OS error. Returns true at once if already open.
    bool connect();
    zentravo::ConnectFailure lastConnectFailure() const;
    // Closes the port if open; safe at any time, any number of times.
    void disconnect();

    // Throws zentravo::Error (a std::runtime_error) with Errc::other and the message
    // "Zentravo_p_rtu_Servo Error: " + message.
    [[noreturn]] static void throwError(const std::string& message);

    // Transactions on this client's slave address; see zentravo::Bus for the checks, the
    // refusals and the wait after a failed reply. Each failure throws zentravo::Error.
    static std::uint16_t calculateCRC(const ModbusFrame& bytes);
    RegisterValues readHoldingRegisters(std::uint16_t first, int count);
    void writeSingleRegister(std::uint16_t reg, std::uint16_t value);
    void writeMultipleRegisters(std::uint16_t first, const RegisterValues& values);

    // Loads the motion block 0x0102-0x0108 in one write; with `trigger` set the motion starts
    // and a line naming it is written to the sink. Every value but the position goes on the
    // wire as 16 bits: one outside -32768...65535 is refused before anything is sent
    // (Errc::valueOutOfRange, "Value out of range: <name> <value> (-32768 to 65535)"); the
    // setters check alike.
    void moveTo(std::int32_t position, int speed, int force, int paramA, int paramB, bool trigger);
    void setTargetPosition(std::int32_t position);
    void setSpeed(int value);
    void setForce(int value);
    void setMotionParamA(int value);
    void setMotionParamB(int value);
    void triggerMotion();
    std::int32_t readPosition();
    std::uint16_t readRegister(std::uint16_t reg);
    int readSpeed();
    int readCurrent();
    // Position, speed and current in one transaction, so they come from one instant.
    zentravo::Status readStatus();

    // Live monitoring: a background thread polls every `intervalSeconds` plus the time of its
    // reads. Without a handler it reads position, speed and current one by one and writes a
    // line of them, or of the error, to the sink; with one it reads them with readStatus and
    // hands each sample to `onSample` instead, on the monitoring thread (an exception it throws
    // is written to the sink as a monitor error). stopMonitoring returns only after the thread
    // has ended: after its 200 ms pause and the poll in progress, if any; the wait between polls
    // ends as soon as it is stopped. A start during a stop waits for it and then starts. Called
    // from the monitor's own handler, stopMonitoring ends the loop after that pass and returns at
    // once; the next stop, start or the destructor waits for the thread and prints the stop line.
    void startMonitoring(double intervalSeconds);
    void startMonitoring(double intervalSeconds, zentravo::SampleHandler onSample);
    void stopMonitoring();

    // Where this client's lines go; zentravo::consoleLine by default.
    void setOutput(zentravo::LineSink sink);

    // The bus's frame observer and length framing (zentravo::Bus), shared by every client on it.
    using FrameDirection = zentravo::FrameDirection;
    using FrameObserver = zentravo::FrameObserver;
    void setFrameObserver(FrameObserver observer);
    void setLengthFraming(bool on);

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
