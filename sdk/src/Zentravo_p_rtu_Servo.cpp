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
    zentravo::serial::Timeouts timeouts;
    timeouts.readIntervalMs = 50;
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
    const zentravo::rtu::Check check = zentravo::rtu::checkReply(reply, slaveId);
    if (!check.ok()) {
        throwError(check.detail);
    }
    return reply;
}

RegisterValues Zentravo_p_rtu_Servo::readHoldingRegisters(std::uint16_t first, int count)
{
    const std::lock_guard<std::mutex> lock(ioMutex);
    if (!portHandle.isOpen()) {
        throwError("Not connected");
    }
    const ModbusFrame request = zentravo::rtu::buildReadHoldingRegisters(slaveId, first, low16(count));
    sendFrame(request);
    const ModbusFrame reply = receiveFrame(request);
    RegisterValues values;
    const zentravo::rtu::Check check = zentravo::rtu::checkReadReply(reply, count, values);
    if (!check.ok()) {
        throwError(check.detail);
    }
    return values;
}

void Zentravo_p_rtu_Servo::writeSingleRegister(std::uint16_t reg, std::uint16_t value)
{
    const std::lock_guard<std::mutex> lock(ioMutex);
    if (!portHandle.isOpen()) {
        throwError("Not connected");
    }
    const ModbusFrame request = zentravo::rtu::buildWriteSingleRegister(slaveId, reg, value);
    sendFrame(request);
    const zentravo::rtu::Check check = zentravo::rtu::checkWriteReply(receiveFrame(request));
    if (!check.ok()) {
        throwError(check.detail);
    }
}

void Zentravo_p_rtu_Servo::writeMultipleRegisters(std::uint16_t first, const RegisterValues& values)
{
    const std::lock_guard<std::mutex> lock(ioMutex);
    if (!portHandle.isOpen()) {
        throwError("Not connected");
    }
    const ModbusFrame request = zentravo::rtu::buildWriteMultipleRegisters(slaveId, first, values);
    sendFrame(request);
    const zentravo::rtu::Check check = zentravo::rtu::checkWriteReply(receiveFrame(request));
    if (!check.ok()) {
        throwError(check.detail);
    }
}

void Zentravo_p_rtu_Servo::moveTo(std::int32_t position, int speed, int force, int paramA, int paramB,
                                  bool trigger)
{
    writeMultipleRegisters(reg::kMotionBlock, {low16(position >> 16), low16(position), low16(speed), low16(force),
                                          low16(paramA), low16(paramB), static_cast<std::uint16_t>(trigger ? 1 : 0)});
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
    writeSingleRegister(reg::kSpeed, low16(value));
}

void Zentravo_p_rtu_Servo::setForce(int value)
{
    writeSingleRegister(reg::kForce, low16(value));
}

void Zentravo_p_rtu_Servo::setMotionParamA(int value)
{
    writeSingleRegister(reg::kMotionParamA, low16(value));
}

void Zentravo_p_rtu_Servo::setMotionParamB(int value)
{
    writeSingleRegister(reg::kMotionParamB, low16(value));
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
    if (monitoring.exchange(true)) {
        return;
    }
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
    if (!monitoring.exchange(false)) {
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (monitorThread.joinable()) {
        monitorThread.join();
    }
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
        std::this_thread::sleep_for(pause);
    }
}
