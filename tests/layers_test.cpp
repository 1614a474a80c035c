// The controller client over a bus over the in-memory transport: what the layers add (a shared
// bus, typed errors, the line sink, samples by callback, the status read). No OS calls, so it
// builds and runs on every platform.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "memory_line.h"

namespace {

using zt::Answer;
using zt::answeredBy;
using zt::Bytes;
using zt::errorOf;
using zt::Line;
using zt::Ms;
using zt::RegisterDevice;
using zt::Sink;
using zt::withCrc;
using zentravo::Errc;
using zentravo::MemoryTransport;

// A station at `slave` holding `registers`.
std::shared_ptr<RegisterDevice> station(int slave, const std::map<std::uint16_t, std::uint16_t>& registers)
{
    // A shared pointer lets a test's responder lambda keep its own hold on the station for as long
    // as the line may ask it.
    auto device = std::make_shared<RegisterDevice>(slave);
    for (const auto& [reg, value] : registers) {
        device->set(reg, value);
    }
    return device;
}

}  // namespace

TEST(SharedBus, EachClientSpeaksToItsOwnAddress)
{
    // Both stations hear every request; each answers its own.
    const auto one = station(1, {{0x041A, 100}});
    // The same register holds different values at the two addresses, so an answer from the wrong
    // station would show as 200 for 100 or the reverse.
    const auto two = station(2, {{0x041A, 200}});
    // The script is empty, so each request goes to this responder. No chunks from station 1 means
    // the request was not for it, and station 2 is then asked.
    Line line({}, [one, two](const Bytes& request) {
        const Answer answer = one->answer(request);
        return answer.chunks.empty() ? two->answer(request) : answer;
    });
    Zentravo_p_rtu_Servo left(line.bus, 1);
    Zentravo_p_rtu_Servo right(line.bus, 2);
    ASSERT_TRUE(left.connect());
    EXPECT_TRUE(right.connect()) << "the bus is open already";
    EXPECT_EQ(left.readRegister(0x041A), 100);
    EXPECT_EQ(right.readRegister(0x041A), 200);
    const std::vector<MemoryTransport::Request> requests = line.memory->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The two frames differ in their first byte, the address, and in the CRC that follows from it.
    // The rest is function 03, register 0x041A, count 1.
    EXPECT_EQ(requests[0].bytes, withCrc({0x01, 0x03, 0x04, 0x1A, 0x00, 0x01}));
    EXPECT_EQ(requests[1].bytes, withCrc({0x02, 0x03, 0x04, 0x1A, 0x00, 0x01}));
    // The second connect() joined the open bus and did not open the transport again.
    EXPECT_EQ(line.memory->opens(), 1u);
}

TEST(SharedBus, AnotherStationsAnswerIsRefused)
{
    // Slave 1's read answered from address 2.
    Line line({Answer::bytes(withCrc({0x02, 0x03, 0x02, 0x00, 0x07}))});
    Zentravo_p_rtu_Servo servo(line.bus, 1);
    ASSERT_TRUE(servo.connect());
    // The CRC is good, so the frame gets as far as the address check and must fail there, with a
    // code of its own.
    EXPECT_EQ(errorOf([&] { servo.readSpeed(); }).code(), Errc::slaveMismatch);
}

TEST(SharedBus, DestroyingOneClientLeavesTheBusOpen)
{
    Line line({}, answeredBy(station(2, {{0x0104, 5}})));
    Zentravo_p_rtu_Servo right(line.bus, 2);
    {
        // The inner scope ends this client's life before the checks, while the other client still
        // holds the bus.
        Zentravo_p_rtu_Servo left(line.bus, 1);
        ASSERT_TRUE(left.connect());
    }
    EXPECT_TRUE(line.bus->isConnected());
    // This client never called connect() itself. Its read works on the connection the destroyed
    // client made.
    EXPECT_EQ(right.readRegister(0x0104), 5);
}

TEST(ReadStatus, OneTransactionForTheReportBlock)
{
    // Position -100, speed -10, current 12.
    Line line({Answer::bytes(withCrc({0x01, 0x03, 0x08, 0xFF, 0xFF, 0xFF, 0x9C, 0xFF, 0xF6, 0x00, 0x0C}))});
    Zentravo_p_rtu_Servo servo(line.bus, 1);
    ASSERT_TRUE(servo.connect());
    // The reply's 08 is eight data bytes, four registers. FFFF FF9C, high word first, is -100 as a
    // signed 32-bit number, FFF6 is -10 as a signed 16-bit one, and 000C is 12.
    const zentravo::Status status = servo.readStatus();
    EXPECT_EQ(status.position, -100);
    EXPECT_EQ(status.speed, -10);
    EXPECT_EQ(status.current, 12);
    const std::vector<MemoryTransport::Request> requests = line.memory->requests();
    ASSERT_EQ(requests.size(), 1u);
    // Four registers from 0x0418 cover all three values: two for the position, one each for speed
    // and current.
    EXPECT_EQ(requests[0].bytes, withCrc({0x01, 0x03, 0x04, 0x18, 0x00, 0x04}));
}

// One scripted answer to a position read and the error it must become. exceptionCode is 0 unless
// the station itself sent an exception reply.
struct ErrorCase {
    const char* name;
    Answer answer;
    Errc code;
    std::uint8_t exceptionCode;
    // The text after the client's prefix, which the test adds before comparing.
    std::string what;
};

class TypedError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TypedError, CodeAndText)
{
    Line line({GetParam().answer});
    Zentravo_p_rtu_Servo servo(line.bus, 1);
    ASSERT_TRUE(servo.connect());
    try {
        servo.readPosition();
        FAIL() << "no error";
    } catch (const std::runtime_error& caught) {
        // Existing catch blocks of std::runtime_error see the same text as before.
        EXPECT_EQ(std::string(caught.what()), "Zentravo_p_rtu_Servo Error: " + GetParam().what);
        // The typed error is reached through the base class reference. The ASSERT on the next line
        // matters, because the checks after it dereference the pointer.
        const auto* error = dynamic_cast<const zentravo::Error*>(&caught);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), GetParam().code);
        EXPECT_EQ(error->exceptionCode(), GetParam().exceptionCode);
    }
}

// A position read wants two registers, so ShortFrame's two data bytes are too few. IllegalAddress
// is 0x03 with the high bit set, then code 2: its text is the length message, and only the typed
// code tells it from ShortFrame. Case names become part of the test names, so they must be plain
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypedError,
    ::testing::Values(
        ErrorCase{"Silence", Answer::silence(), Errc::timeout, 0, "Read timeout (no data)"},
        ErrorCase{"IllegalAddress", Answer::bytes(withCrc({0x01, 0x83, 0x02})), Errc::modbusException, 2,
                  "Response data length mismatch"},
        ErrorCase{"ShortFrame", Answer::bytes(withCrc({0x01, 0x03, 0x02, 0x00, 0x00})), Errc::lengthMismatch, 0,
                  "Response data length mismatch"},
        ErrorCase{"Crc", Answer::bytes({0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1C}), Errc::crc, 0,
                  "CRC Error"},
        ErrorCase{"HungUp", Answer::hangUpAfter(), Errc::readFailed, 0, "Read failed"}),
    [](const ::testing::TestParamInfo<ErrorCase>& param) { return std::string(param.param.name); });

// A plain TEST may share the name of the parameterized fixture, because those cases are registered
// under the prefixed suite name Cases/TypedError.
TEST(TypedError, NotConnectedAndRefusedArguments)
{
    Line line;
    Zentravo_p_rtu_Servo servo(line.bus, 1);
    EXPECT_EQ(errorOf([&] { servo.readPosition(); }).code(), Errc::notConnected);
    ASSERT_TRUE(servo.connect());
    // A register holds 16 bits, at most 65535, so 70000 cannot be sent.
    EXPECT_EQ(errorOf([&] { servo.setForce(70000); }).code(), Errc::valueOutOfRange);
    // 126 registers would need 3 + 252 + 2 = 257 reply bytes, one over the 256 a Modbus RTU frame
    // may have; 125 give 255.
    EXPECT_EQ(errorOf([&] { servo.readHoldingRegisters(0, 126); }).code(), Errc::valueOutOfRange);
    // Both the unconnected read and the refused arguments stopped before anything was written.
    EXPECT_TRUE(line.memory->requests().empty());
    EXPECT_EQ(errorOf([] { Zentravo_p_rtu_Servo::throwError("mine"); }).code(), Errc::other);
}

// One way for connect() to fail. step is the code expected in every case, but it is passed to
// failOpen() only when timeouts is false.
struct ConnectCase {
    const char* name;
    Errc step;
    bool timeouts;  // fail at the timeouts instead
    std::string message;
};

class ConnectFailure : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectFailure, StepOsErrorAndTheLineOnTheSink)
{
    const ConnectCase& c = GetParam();
    Line line;
    if (c.timeouts) {
        line.memory->failSetTimeouts(true);
    } else {
        line.memory->failOpen(c.step, 2);
    }
    Sink sink;
    Zentravo_p_rtu_Servo servo(line.bus, 1);
    // The sink is set before connect(), so that the failure line goes to it.
    servo.setOutput(sink.function());
    EXPECT_FALSE(servo.connect());
    const zentravo::ConnectFailure failure = servo.lastConnectFailure();
    EXPECT_EQ(failure.code, c.step);
    // The transport is told to report 2 at each open step, yet the client passes the number on for
    // openFailed alone and gives 0 for the others.
    EXPECT_EQ(failure.osError, c.step == Errc::openFailed ? 2u : 0u);
    EXPECT_EQ(failure.message, c.message);
    // Comparing the whole vector also proves that the failure is reported once, with the same text
    // as in the failure record.
    EXPECT_EQ(sink.err(), std::vector<std::string>{c.message});
    EXPECT_TRUE(sink.out().empty());
    EXPECT_FALSE(line.bus->isConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectFailure,
    ::testing::Values(ConnectCase{"Open", Errc::openFailed, false, "Error opening serial port: COM7 (Error: 2)"},
                      ConnectCase{"GetState", Errc::getStateFailed, false, "Error getting serial state"},
                      ConnectCase{"SetState", Errc::setStateFailed, false, "Error setting serial state"},
                      ConnectCase{"SetTimeouts", Errc::setTimeoutsFailed, true, "Error setting serial timeouts"}),
    [](const ::testing::TestParamInfo<ConnectCase>& param) { return std::string(param.param.name); });

TEST(LineSink, TakesEveryLineOfTheClient)
{
    // The position is 9 x 65536 + 10 = 589834, so swapped words would show in the printed line.
    Line line({}, answeredBy(station(1, {{0x0418, 9}, {0x0419, 10}, {0x041A, 9}, {0x041B, 9}})));
    Sink sink;
    {
        Zentravo_p_rtu_Servo servo(line.bus, 1);
        servo.setOutput(sink.function());
        ASSERT_TRUE(servo.connect());
        servo.moveTo(9000, 50, 25, 60, 60, true);
        servo.startMonitoring(0.01);
        // The move is the first request and the polls follow. By the fourth request at least one
        // poll is complete and its line printed.
        ASSERT_TRUE(line.memory->waitForRequests(4, Ms(5000)));
    }
    const std::vector<std::string> out = sink.out();
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out[0], "已触发运动到位置 9000，速度 50%，力 25%");
    EXPECT_EQ(out[1], "实时监控已启动。");
    EXPECT_EQ(out[2], "[实时数据] 位置: 589834, 速度:   9, 电流:   9");
    // The client's destructor ended the monitoring at the close of the scope, which gives this
    // last line. The sink is declared outside so that it outlives the client.
    EXPECT_EQ(out.back(), "实时监控已停止。");
    EXPECT_TRUE(sink.err().empty());
}

TEST(MonitorSamples, HandedToTheCallbackInsteadOfPrinted)
{
    // Two good polls, one silent, then good again.
    const Bytes status = withCrc({0x01, 0x03, 0x08, 0x00, 0x00, 0x23, 0x28, 0x00, 0x32, 0x00, 0x0C});
    // The script covers the first three polls, and the responder answers each later one with the
    // same block: position 0x2328 = 9000, speed 0x32 = 50, current 12.
    Line line({Answer::bytes(status), Answer::bytes(status), Answer::silence()},
              [&](const Bytes&) { return Answer::bytes(status); });
    Sink sink;
    // Guards samples, which the callback fills while monitoring runs and the test reads
    // afterwards.
    std::mutex mutex;
    std::vector<zentravo::Sample> samples;
    {
        Zentravo_p_rtu_Servo servo(line.bus, 1);
        servo.setOutput(sink.function());
        ASSERT_TRUE(servo.connect());
        servo.startMonitoring(0.01, [&](const zentravo::Sample& sample) {
            const std::lock_guard<std::mutex> lock(mutex);
            samples.push_back(sample);
        });
        // Polls follow one another, so the fifth comes after the first four were handed over. That
        // makes samples[3] certain to exist.
        ASSERT_TRUE(line.memory->waitAnswered(5, Ms(10000)));
        servo.stopMonitoring();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(samples.size(), 4u);
    EXPECT_FALSE(samples[0].error);
    EXPECT_EQ(samples[0].status.position, 9000);
    EXPECT_EQ(samples[0].status.speed, 50);
    EXPECT_EQ(samples[0].status.current, 12);
    ASSERT_TRUE(samples[2].error);
    EXPECT_EQ(samples[2].error->code(), Errc::timeout);
    // A failed poll is handed over as a sample with an error and does not end the monitoring.
    EXPECT_FALSE(samples[3].error);
    EXPECT_LE(samples[0].time, samples[1].time);
    // One transaction a poll: the report block.
    for (const MemoryTransport::Request& request : line.memory->requests()) {
        EXPECT_EQ(request.bytes, withCrc({0x01, 0x03, 0x04, 0x18, 0x00, 0x04}));
    }
    // Neither the samples nor the timeout left a line here: with a callback, just the start and
    // stop lines are printed.
    EXPECT_EQ(sink.out(), (std::vector<std::string>{"实时监控已启动。", "实时监控已停止。"}));
}

TEST(MonitorSamples, AnExceptionFromTheCallbackIsAMonitorError)
{
    Line line({}, answeredBy(station(1, {})));
    Sink sink;
    {
        Zentravo_p_rtu_Servo servo(line.bus, 1);
        servo.setOutput(sink.function());
        ASSERT_TRUE(servo.connect());
        servo.startMonitoring(0.01, [](const zentravo::Sample&) { throw std::runtime_error("handler broke"); });
        // A second answered poll shows that monitoring goes on after the callback has thrown.
        ASSERT_TRUE(line.memory->waitAnswered(2, Ms(5000)));
    }
    const std::vector<std::string> out = sink.out();
    // At least the start line, one error line and the stop line.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[1], "监控错误: handler broke");
}
