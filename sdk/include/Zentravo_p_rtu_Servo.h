#pragma once
// Client for a servo-stepper motion controller spoken to in Modbus RTU over a serial line.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "zentravo/modbus_rtu.h"
#include "zentravo/serial_port.h"

class Zentravo_p_rtu_Servo {
public:
    // Stores the settings; does not touch the port.
    Zentravo_p_rtu_Servo(std::string portName, int slaveId, int baudRate, double timeoutSeconds);
    // Stops live monitoring, then closes the port.
    ~Zentravo_p_rtu_Servo();

    Zentravo_p_rtu_Servo(const Zentravo_p_rtu_Servo&) = delete;
    Zentravo_p_rtu_Servo& operator=(const Zentravo_p_rtu_Servo&) = delete;

    // Opens and configures the port. Prints the reason for a failure on standard error and
    // returns false; never throws for port failures. Returns true at once if already open.
    bool connect();
    // Closes the port if open; safe at any time, any number of times.
    void disconnect();

    // Throws std::runtime_error("Zentravo_p_rtu_Servo Error: " + message).
    [[noreturn]] static void throwError(const std::string& message);

    // Transactions: one request and its reply, serialised with every other use of the port.
    // Each failure throws the client error. A read of other than 1-125 registers, or a write of
    // other than 1-123, is refused before anything is sent ("Read count out of range: N (1-125)",
    // "Write count out of range: N (1-123)").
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
    static std::uint16_t calculateCRC(const ModbusFrame& bytes);
    RegisterValues readHoldingRegisters(std::uint16_t first, int count);
    void writeSingleRegister(std::uint16_t reg, std::uint16_t value);
    void writeMultipleRegisters(std::uint16_t first, const RegisterValues& values);

    // Loads the motion block 0x0102-0x0108 in one write; with `trigger` set the motion starts
    // and a line naming it is printed. Every value but the position goes on the wire as 16 bits:
    // one outside -32768...65535 is refused before anything is sent, with the client error
    // "Value out of range: <name> <value> (-32768 to 65535)"; the setters check alike.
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

    // Live monitoring: a background thread prints position, speed and current every
    // `intervalSeconds` plus the time of its three reads. stopMonitoring returns only after
    // the thread has ended: after its 200 ms pause and the poll in progress, if any; the wait
    // between polls ends as soon as it is stopped. Both may be called from any thread at any
    // moment (not from the frame observer); a start during a stop waits for it and then starts.
    void startMonitoring(double intervalSeconds);
    void stopMonitoring();

    // Optional observer of the raw bytes on the line, for tracing; none by default. It is
    // called with each request just before it is written and with each reply as read, before
    // the reply is checked (not when nothing arrived). It runs on the thread doing the transaction (the monitoring thread
    // too) while the port's lock is held, so it must be quick, must not throw and must not call
    // back into this client. Set it before connect and startMonitoring.
    enum class FrameDirection { request, reply };
    using FrameObserver = std::function<void(FrameDirection, const ModbusFrame&)>;
    void setFrameObserver(FrameObserver observer);

    // Length framing, off by default: a reply then ends as soon as the bytes its request calls
    // for have arrived (5 + 2n for a read of n registers, 8 for a write, 5 for an exception)
    // instead of 50 ms after its last byte; a reply of any other shape still ends by that
    // silence, and every reply check stays. The first read asks for two bytes only, so a silent
    // controller is given up after 20 ms + the timeout base. While it is on, the driver is asked to
    // hand on received bytes at once (USB serial adapters otherwise hold them for milliseconds),
    // where the driver has such a mode; turning it off puts the driver back as found.
    void setLengthFraming(bool on);

private:
    using Clock = std::chrono::steady_clock;

    // Sends `request` after settling the line if a reply failed before, and returns its reply
    // with the checks every reply gets passed.
    ModbusFrame exchange(const ModbusFrame& request);
    // Throws `check`'s detail when it failed, first marking the line in doubt unless `reply` is
    // the request's own exception reply.
    void acceptOrThrow(const zentravo::rtu::Check& check, const ModbusFrame& request, const ModbusFrame& reply);
    void markLineInDoubt();
    void settleLine();
    void sendFrame(const ModbusFrame& frame);
    // Reads the reply to `request`, unchecked; the request matters only with length framing on.
    ModbusFrame receiveFrame(const ModbusFrame& request);
    void monitorLoop(double intervalSeconds);

    const std::string portName;
    const int slaveId;
    const int baudRate;
    const double timeoutSeconds;
    zentravo::serial::Port portHandle;
    std::mutex ioMutex;
    std::atomic<bool> monitoring{false};
    std::thread monitorThread;
    FrameObserver frameObserver;
    bool lengthFraming = false;
    // The timeouts connect set, put back after settleLine changed them.
    zentravo::serial::Timeouts lineTimeouts;
    // Set when a reply failed and a late one may still come; guarded by ioMutex.
    bool lineInDoubt = false;
    Clock::time_point failedAt;
    // Serialises startMonitoring and stopMonitoring; never taken by the monitoring thread.
    std::mutex monitorMutex;
    // Wakes the monitoring thread's pause between polls when monitoring stops.
    std::mutex wakeMutex;
    std::condition_variable wake;
};
