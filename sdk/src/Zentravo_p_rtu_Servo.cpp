#include "Zentravo_p_rtu_Servo.h"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "zentravo/console.h"
#include "zentravo/registers.h"

namespace {

namespace reg = zentravo::registers;

// Seconds to whole milliseconds, truncated toward zero; a value below zero or not a number
// counts as 0, and one beyond what 32 bits of milliseconds hold as that much.
std::uint32_t toMilliseconds(double seconds)
{
    return seconds > 0.0 ? static_cast<std::uint32_t>(std::min(seconds * 1000.0, 4294967295.0)) : 0;
}

std::uint16_t low16(long long value)
{
    return static_cast<std::uint16_t>(value & 0xFFFF);
}

// A value that goes on the wire as one register: refused unless 16 bits hold it, signed or not,
// so the value sent is always the one named.
std::uint16_t registerValue(const char* name, int value)
{
    if (value < -32768 || value > 65535) {
        Zentravo_p_rtu_Servo::throwError(std::string("Value out of range: ") + name + " " + std::to_string(value) +
                                         " (-32768 to 65535)");
    }
    return low16(value);
}

void checkCount(const char* what, long long count, int most)
{
    if (count < 1 || count > most) {
        Zentravo_p_rtu_Servo::throwError(std::string(what) + " count out of range: " + std::to_string(count) + " (1-" +
                                         std::to_string(most) + ")");
    }
}

// The gap that ends a reply, and the quiet a settled line must show.
constexpr std::chrono::milliseconds kReplyGap(50);

}  // namespace

Zentravo_p_rtu_Servo::Zentravo_p_rtu_Servo(std::string name, int slave, int baud, double timeout)
    : portName(std::move(name)), slaveId(slave), baudRate(baud), timeoutSeconds(timeout)
{
}

Zentravo_p_rtu_Servo::~Zentravo_p_rtu_Servo()
{
    stopMonitoring();
    disconnect();
}

bool Zentravo_p_rtu_Servo::connect()
{
    const std::lock_guard<std::mutex> lock(ioMutex);
    if (portHandle.isOpen()) {
        return true;
    }
    if (!portHandle.open(portName)) {
        zentravo::console::err("Error opening serial port: " + portName + " (Error: " +
                               std::to_string(portHandle.lastError()) + ")");
        return false;
    }
    if (!portHandle.getState()) {
        zentravo::console::err("Error getting serial state");
        portHandle.close();
        return false;
    }
    if (!portHandle.setState(baudRate)) {
        zentravo::console::err("Error setting serial state");
        portHandle.close();
        return false;
    }
    const std::uint32_t base = toMilliseconds(timeoutSeconds);
    zentravo::serial::Timeouts& timeouts = lineTimeouts;
    timeouts.readIntervalMs = static_cast<std::uint32_t>(kReplyGap.count());
    timeouts.readTotalMultiplierMs = 10;
    timeouts.readTotalConstantMs = base;
    timeouts.writeTotalMultiplierMs = 10;
    timeouts.writeTotalConstantMs = base;
    if (!portHandle.setTimeouts(timeouts)) {
        zentravo::console::err("Error setting serial timeouts");
        portHandle.close();
        return false;
    }
    if (lengthFraming) {
        portHandle.setLowLatency(true);
    }
    lineInDoubt = false;
    return true;
}

void Zentravo_p_rtu_Servo::disconnect()
{
    const std::lock_guard<std::mutex> lock(ioMutex);
    portHandle.close();
}

void Zentravo_p_rtu_Servo::throwError(const std::string& message)
{
    throw std::runtime_error("Zentravo_p_rtu_Servo Error: " + message);
}

std::uint16_t Zentravo_p_rtu_Servo::calculateCRC(const ModbusFrame& bytes)
{
    return zentravo::rtu::crc16(bytes);
}

void Zentravo_p_rtu_Servo::sendFrame(const ModbusFrame& frame)
{
    portHandle.purge();
    if (frameObserver) {
        frameObserver(FrameDirection::request, frame);
    }
    const zentravo::serial::Transfer written = portHandle.write(frame.data(), frame.size());
    if (!written.ok) {
        throwError("Write failed");
    }
    if (written.count < frame.size()) {
        throwError("Write incomplete");
    }
}

ModbusFrame Zentravo_p_rtu_Servo::receiveFrame(const ModbusFrame& request)
{
    ModbusFrame reply(zentravo::rtu::kMaxFrameSize);
    // A read returns once `wanted` bytes have arrived, 50 ms after its last byte, or at its total timeout.
    const auto readAt = [this, &reply](std::size_t at, std::size_t wanted) {
        const zentravo::serial::Transfer got = portHandle.read(reply.data() + at, wanted);
        if (!got.ok) {
            throwError("Read failed");
        }
        return got.count;
    };
    std::size_t count = readAt(0, lengthFraming ? 2 : reply.size());
    if (lengthFraming && count == 2) {
        // Address and function code tell the reply's length; a reply of unknown shape reads on
        // until the silence, as without length framing.
        const std::size_t expected = zentravo::rtu::expectedReplyLength(request, reply[0], reply[1]);
        count += readAt(count, (expected != 0 ? expected : reply.size()) - count);
    }
    reply.resize(count);
    if (frameObserver && !reply.empty()) {
        frameObserver(FrameDirection::reply, reply);
    }
    return reply;
}

ModbusFrame Zentravo_p_rtu_Servo::exchange(const ModbusFrame& request)
{
    settleLine();
    sendFrame(request);
    const ModbusFrame reply = receiveFrame(request);
    acceptOrThrow(zentravo::rtu::checkReply(reply, slaveId), request, reply);
    return reply;
}

void Zentravo_p_rtu_Servo::acceptOrThrow(const zentravo::rtu::Check& check, const ModbusFrame& request,
                                         const ModbusFrame& reply)
{
    if (check.ok()) {
        return;
    }
    const bool ownException = reply.size() == 5 && request.size() > 1 &&
                              reply[1] == (request[1] | zentravo::rtu::kExceptionFlag) &&
                              zentravo::rtu::checkReply(reply, slaveId).ok();
    if (!ownException) {
        markLineInDoubt();
    }
    throwError(check.detail);
}

void Zentravo_p_rtu_Servo::markLineInDoubt()
{
    lineInDoubt = true;
    failedAt = Clock::now();
}

void Zentravo_p_rtu_Servo::settleLine()
{
    if (!lineInDoubt) {
        return;
    }
    lineInDoubt = false;
    const Clock::duration window = std::max<Clock::duration>(std::chrono::milliseconds(lineTimeouts.readTotalConstantMs), kReplyGap);
    const Clock::time_point windowEnd = failedAt + window;
    const Clock::time_point giveUp =
        windowEnd + std::chrono::milliseconds(10LL * zentravo::rtu::kMaxFrameSize + lineTimeouts.readTotalConstantMs);
    // Reads that wait a fixed time, whatever arrives in between, up to a whole frame.
    const auto discardFor = [this](Clock::duration span) {
        zentravo::serial::Timeouts timeouts = lineTimeouts;
        timeouts.readIntervalMs = 0;
        timeouts.readTotalMultiplierMs = 0;
        timeouts.readTotalConstantMs = static_cast<std::uint32_t>(
            std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(span).count()));
        if (!portHandle.setTimeouts(timeouts)) {
            throwError("Error setting serial timeouts");
        }
        std::uint8_t junk[zentravo::rtu::kMaxFrameSize];
        const zentravo::serial::Transfer got = portHandle.read(junk, sizeof junk);
        if (!got.ok) {
            throwError("Read failed");
        }
        return got.count;
    };
    for (Clock::time_point now = Clock::now(); now < windowEnd; now = Clock::now()) {
        discardFor(windowEnd - now);
    }
    while (discardFor(kReplyGap) > 0 && Clock::now() < giveUp) {
    }
    if (!portHandle.setTimeouts(lineTimeouts)) {
        throwError("Error setting serial timeouts");
    }
}

RegisterValues Zentravo_p_rtu_Servo::readHoldingRegisters(std::uint16_t first, int count)
{
    checkCount("Read", count, zentravo::rtu::kMaxReadCount);
    const std::lock_guard<std::mutex> lock(ioMutex);
    if (!portHandle.isOpen()) {
        throwError("Not connected");
    }
    const ModbusFrame request =
        zentravo::rtu::buildReadHoldingRegisters(slaveId, first, static_cast<std::uint16_t>(count));
    const ModbusFrame reply = exchange(request);
    RegisterValues values;
    acceptOrThrow(zentravo::rtu::checkReadReply(reply, count, values), request, reply);
    return values;
}

void Zentravo_p_rtu_Servo::writeSingleRegister(std::uint16_t reg, std::uint16_t value)
{
    const std::lock_guard<std::mutex> lock(ioMutex);
    if (!portHandle.isOpen()) {
        throwError("Not connected");
    }
    const ModbusFrame request = zentravo::rtu::buildWriteSingleRegister(slaveId, reg, value);
    const ModbusFrame reply = exchange(request);
    acceptOrThrow(zentravo::rtu::checkWriteReply(reply, request), request, reply);
}

void Zentravo_p_rtu_Servo::writeMultipleRegisters(std::uint16_t first, const RegisterValues& values)
{
    checkCount("Write", static_cast<long long>(values.size()), zentravo::rtu::kMaxWriteCount);
    const std::lock_guard<std::mutex> lock(ioMutex);
    if (!portHandle.isOpen()) {
        throwError("Not connected");
    }
    const ModbusFrame request = zentravo::rtu::buildWriteMultipleRegisters(slaveId, first, values);
    const ModbusFrame reply = exchange(request);
    acceptOrThrow(zentravo::rtu::checkWriteReply(reply, request), request, reply);
}

void Zentravo_p_rtu_Servo::moveTo(std::int32_t position, int speed, int force, int paramA, int paramB,
                                  bool trigger)
{
    writeMultipleRegisters(reg::kMotionBlock,
                           {low16(position >> 16), low16(position), registerValue("speed", speed),
                            registerValue("force", force), registerValue("paramA", paramA),
                            registerValue("paramB", paramB), static_cast<std::uint16_t>(trigger ? 1 : 0)});
    if (trigger) {
        zentravo::console::out("已触发运动到位置 " + std::to_string(position) + "，速度 " + std::to_string(speed) +
                               "%，力 " + std::to_string(force) + "%");
    }
}

void Zentravo_p_rtu_Servo::setTargetPosition(std::int32_t position)
{
    writeMultipleRegisters(reg::kTargetPositionHigh, {low16(position >> 16), low16(position)});
}

void Zentravo_p_rtu_Servo::setSpeed(int value)
{
    writeSingleRegister(reg::kSpeed, registerValue("speed", value));
}

void Zentravo_p_rtu_Servo::setForce(int value)
{
    writeSingleRegister(reg::kForce, registerValue("force", value));
}

void Zentravo_p_rtu_Servo::setMotionParamA(int value)
{
    writeSingleRegister(reg::kMotionParamA, registerValue("paramA", value));
}

void Zentravo_p_rtu_Servo::setMotionParamB(int value)
{
    writeSingleRegister(reg::kMotionParamB, registerValue("paramB", value));
}

void Zentravo_p_rtu_Servo::triggerMotion()
{
    writeSingleRegister(reg::kTrigger, 1);
}

std::int32_t Zentravo_p_rtu_Servo::readPosition()
{
    const RegisterValues words = readHoldingRegisters(reg::kReportedPositionHigh, 2);
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(words[0]) << 16) | words[1]);
}

std::uint16_t Zentravo_p_rtu_Servo::readRegister(std::uint16_t reg)
{
    return readHoldingRegisters(reg, 1)[0];
}

int Zentravo_p_rtu_Servo::readSpeed()
{
    return static_cast<std::int16_t>(readRegister(reg::kReportedSpeed));
}

int Zentravo_p_rtu_Servo::readCurrent()
{
    return static_cast<std::int16_t>(readRegister(reg::kReportedCurrent));
}

void Zentravo_p_rtu_Servo::setFrameObserver(FrameObserver observer)
{
    const std::lock_guard<std::mutex> lock(ioMutex);
    frameObserver = std::move(observer);
}

void Zentravo_p_rtu_Servo::setLengthFraming(bool on)
{
    const std::lock_guard<std::mutex> lock(ioMutex);
    lengthFraming = on;
    if (portHandle.isOpen()) {
        portHandle.setLowLatency(on);
    }
}

void Zentravo_p_rtu_Servo::startMonitoring(double intervalSeconds)
{
    const std::lock_guard<std::mutex> lock(monitorMutex);
    if (monitoring) {
        return;
    }
    monitoring = true;
    try {
        monitorThread = std::thread(&Zentravo_p_rtu_Servo::monitorLoop, this, intervalSeconds);
    } catch (...) {
        // No thread runs, so the client must not claim to be monitoring.
        monitoring = false;
        throw;
    }
    zentravo::console::out("实时监控已启动。");
}

void Zentravo_p_rtu_Servo::stopMonitoring()
{
    const std::lock_guard<std::mutex> lock(monitorMutex);
    if (!monitoring) {
        return;
    }
    {
        // Under wakeMutex, so the loop cannot miss it between its check and its wait.
        const std::lock_guard<std::mutex> wakeLock(wakeMutex);
        monitoring = false;
    }
    wake.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    monitorThread.join();
    zentravo::console::out("实时监控已停止。");
}

void Zentravo_p_rtu_Servo::monitorLoop(double intervalSeconds)
{
    const std::chrono::milliseconds pause(toMilliseconds(intervalSeconds));
    while (monitoring) {
        try {
            const std::int32_t position = readPosition();
            const int speed = readSpeed();
            const int current = readCurrent();
            std::ostringstream line;
            line << "[实时数据] 位置: " << std::setw(6) << position << ", 速度: " << std::setw(3) << speed
                 << ", 电流: " << std::setw(3) << current;
            zentravo::console::out(line.str());
        } catch (const std::exception& error) {
            zentravo::console::out(std::string("监控错误: ") + error.what());
        }
        std::unique_lock<std::mutex> lock(wakeMutex);
        wake.wait_for(lock, pause, [this] { return !monitoring; });
    }
}
