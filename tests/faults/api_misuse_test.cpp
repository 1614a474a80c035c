// Bad use of the client's API: every one is either harmless or fails with its documented message.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "capture.h"
#include "memory_line.h"
#include "pty.h"
#include "zentravo/modbus_rtu.h"

namespace {

using namespace std::chrono_literals;
using zt::Capture;
using zt::Clock;
using zt::Pty;
using zt::messageOf;

const std::string kNotConnected = "Zentravo_p_rtu_Servo Error: Not connected";


// Every operation that makes a transaction, so that none of them slips past the check.
std::vector<std::pair<std::string, std::function<void(Zentravo_p_rtu_Servo&)>>> allTransactions()
{
    return {
        {"readHoldingRegisters", [](Zentravo_p_rtu_Servo& s) { s.readHoldingRegisters(0x0418, 2); }},
        {"writeSingleRegister", [](Zentravo_p_rtu_Servo& s) { s.writeSingleRegister(0x0104, 50); }},
        {"writeMultipleRegisters", [](Zentravo_p_rtu_Servo& s) { s.writeMultipleRegisters(0x0102, {0, 9000}); }},
        {"moveTo", [](Zentravo_p_rtu_Servo& s) { s.moveTo(9000, 50, 25, 60, 60, true); }},
        {"setTargetPosition", [](Zentravo_p_rtu_Servo& s) { s.setTargetPosition(-100); }},
        {"setSpeed", [](Zentravo_p_rtu_Servo& s) { s.setSpeed(50); }},
        {"setForce", [](Zentravo_p_rtu_Servo& s) { s.setForce(25); }},
        {"setMotionParamA", [](Zentravo_p_rtu_Servo& s) { s.setMotionParamA(60); }},
        {"setMotionParamB", [](Zentravo_p_rtu_Servo& s) { s.setMotionParamB(60); }},
        {"triggerMotion", [](Zentravo_p_rtu_Servo& s) { s.triggerMotion(); }},
        {"readPosition", [](Zentravo_p_rtu_Servo& s) { s.readPosition(); }},
        {"readRegister", [](Zentravo_p_rtu_Servo& s) { s.readRegister(0x041A); }},
        {"readSpeed", [](Zentravo_p_rtu_Servo& s) { s.readSpeed(); }},
        {"readCurrent", [](Zentravo_p_rtu_Servo& s) { s.readCurrent(); }},
    };
}

void expectAllNotConnected(Zentravo_p_rtu_Servo& servo)
{
    for (const auto& transaction : allTransactions()) {
        const std::string& name = transaction.first;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(messageOf([&] { transaction.second(servo); }), kNotConnected) << name;
        // Refused before anything is sent, so without waiting for any timeout.
        EXPECT_LT(Clock::now() - start, 500ms) << name;
    }
}

TEST(ApiMisuse, TransactionsBeforeConnectFailNotConnected)
{
    const Capture out(std::cout);
    Zentravo_p_rtu_Servo servo("/dev/zentravo-no-such-port", 1, 115200, 0.1);
    expectAllNotConnected(servo);
    // moveTo failed, so its trigger line must not appear.
    EXPECT_EQ(out.text(), "");
}

TEST(ApiMisuse, TransactionsAfterFailedConnectFailNotConnected)
{
    const Capture err(std::cerr);
    Zentravo_p_rtu_Servo servo("/dev/zentravo-no-such-port", 1, 115200, 0.1);
    EXPECT_FALSE(servo.connect());
    EXPECT_EQ(err.count("Error opening serial port: /dev/zentravo-no-such-port (Error: 2)"), 1u) << err.text();
    expectAllNotConnected(servo);
}

TEST(ApiMisuse, DisconnectTwiceThenTransactionsFailNotConnected)
{
    Pty pty;
    const Capture out(std::cout);
    const Capture err(std::cerr);
    Zentravo_p_rtu_Servo servo(pty.slavePath(), 1, 115200, 0.1);
    servo.disconnect();  // before any connect
    ASSERT_TRUE(servo.connect());
    servo.disconnect();
    servo.disconnect();
    expectAllNotConnected(servo);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    // The port was really let go: another client can take it now.
    Zentravo_p_rtu_Servo other(pty.slavePath(), 1, 115200, 0.1);
    EXPECT_TRUE(other.connect()) << err.text();
}

TEST(ApiMisuse, SecondConnectKeepsTheOpenPort)
{
    Pty pty;
    const Capture err(std::cerr);
    Zentravo_p_rtu_Servo servo(pty.slavePath(), 1, 115200, 0.1);
    ASSERT_TRUE(servo.connect());
    EXPECT_TRUE(servo.connect());
    EXPECT_EQ(err.text(), "");

    // The line still works: the request arrives whole and the answer is taken.
    std::string error = "(not run)";
    std::thread caller([&] { error = messageOf([&] { servo.writeSingleRegister(0x0104, 50); }); });
    const std::vector<unsigned char> request = pty.readMaster(3s, 8);
    const ModbusFrame expected = zentravo::rtu::buildWriteSingleRegister(1, 0x0104, 50);
    EXPECT_EQ(request, std::vector<unsigned char>(expected.begin(), expected.end()));
    pty.writeMaster(request);  // a write's reply echoes the request
    caller.join();
    EXPECT_EQ(error, "(no error)");
}

TEST(ApiMisuse, StopBeforeStartPrintsNothingAndReturnsAtOnce)
{
    const Capture out(std::cout);
    Zentravo_p_rtu_Servo servo("/dev/zentravo-no-such-port", 1, 115200, 0.1);
    const Clock::time_point start = Clock::now();
    servo.stopMonitoring();
    servo.stopMonitoring();
    EXPECT_LT(Clock::now() - start, 150ms);
    EXPECT_EQ(out.text(), "");
}

TEST(ApiMisuse, StartTwiceRunsOneMonitor)
{
    Pty pty;
    const Capture out(std::cout);
    {
        Zentravo_p_rtu_Servo servo(pty.slavePath(), 1, 115200, 0.0);
        ASSERT_TRUE(servo.connect());
        servo.startMonitoring(0.05);
        servo.startMonitoring(0.05);
        // The one poll in flight is a single read request of position.
        const std::vector<unsigned char> first = pty.readMaster(2s, 8);
        const ModbusFrame position = zentravo::rtu::buildReadHoldingRegisters(1, 0x0418, 2);
        EXPECT_EQ(first, std::vector<unsigned char>(position.begin(), position.end()));
        servo.stopMonitoring();
        // A second thread left behind would go on sending requests.
        EXPECT_TRUE(pty.readMaster(600ms).empty());
        servo.startMonitoring(0.05);  // monitoring can start again after a stop
        servo.stopMonitoring();
    }
    EXPECT_EQ(out.count("实时监控已启动。"), 2u) << out.text();
    EXPECT_EQ(out.count("实时监控已停止。"), 2u) << out.text();
}

// The demo's error path in one process: a motion fails while the monitor runs, and the client
// is destroyed while the exception leaves the scope. The monitor must be stopped and joined
// first, within the time of the poll in flight and its interval.
TEST(ApiMisuse, DestroyedWhileMonitoringAfterAFailedMotion)
{
    Pty pty;
    const Capture out(std::cout);
    std::string error;
    try {
        Zentravo_p_rtu_Servo servo(pty.slavePath(), 1, 115200, 0.0);
        ASSERT_TRUE(servo.connect());
        servo.startMonitoring(0.05);
        servo.moveTo(9000, 50, 25, 60, 60, true);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "Zentravo_p_rtu_Servo Error: Read timeout (no data)");
    EXPECT_EQ(out.count("实时监控已启动。"), 1u);
    EXPECT_EQ(out.count("实时监控已停止。"), 1u) << out.text();
    EXPECT_EQ(out.text().find("已触发运动到位置"), std::string::npos);
    // What the client sent before it was destroyed; then nothing more: no thread is left running.
    const std::vector<unsigned char> sent = pty.readMaster(100ms);
    const ModbusFrame motion = zentravo::rtu::buildWriteMultipleRegisters(1, 0x0102, {0, 9000, 50, 25, 60, 60, 1});
    EXPECT_NE(std::search(sent.begin(), sent.end(), motion.begin(), motion.end()), sent.end());
    EXPECT_TRUE(pty.readMaster(400ms).empty());
}

}  // namespace
