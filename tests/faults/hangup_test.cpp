// The line hung up under a running client, idle or in the middle of a read: every transaction
// fails at once, the monitor keeps reporting without spinning, and nothing waits for a timeout.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "capture.h"
#include "memory_line.h"
#include "process.h"
#include "pty.h"
#include "scripted_controller.h"
#include "timing.h"

namespace {

using namespace std::chrono_literals;
using zt::Answer;
using zt::Capture;
using zt::Clock;
using zt::messageOf;
using zt::Pty;
using zt::ScriptedController;
using zt::scaled;

const std::string kWriteFailed = "Zentravo_p_rtu_Servo Error: Write failed";
const std::string kReadFailed = "Zentravo_p_rtu_Servo Error: Read failed";
const std::string kMonitorError = "监控错误: ";

std::size_t monitorErrors(const Capture& out)
{
    return out.count(kMonitorError + kWriteFailed) + out.count(kMonitorError + kReadFailed);
}

// Every monitor error line, in order.
std::vector<std::string> monitorErrorLines(const Capture& out)
{
    std::vector<std::string> lines;
    for (const std::string& line : out.lines()) {
        if (line.rfind(kMonitorError, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(HangUp, TransactionsFailAtOnce)
{
    Pty pty;
    // A long timeout base: a failure that waited for it would take over 7 s.
    Zentravo_p_rtu_Servo servo(pty.slavePath(), 1, 115200, 5.0);
    ASSERT_TRUE(servo.connect());
    pty.hangUp();
    for (int i = 0; i < 5; ++i) {
        const Clock::time_point start = Clock::now();
        std::string error;
        try {
            servo.readPosition();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, kWriteFailed);
        EXPECT_LT(Clock::now() - start, scaled(500ms));
    }
    servo.disconnect();
}

// The controller hangs up while the client waits for its reply, before any byte of it or
// after a part.
struct ReadCase {
    const char* name;
    ModbusFrame sentFirst;
};

class HangUpDuringARead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(HangUpDuringARead, ReadFailsAtOnceAndSoDoesTheNext)
{
    ScriptedController controller({Answer::hangUpAfter(GetParam().sentFirst)});
    // A long timeout base: a read that waited for its deadline would take 4.56 s.
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, 2.0);
    ASSERT_TRUE(servo.connect());
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(messageOf([&] { servo.readPosition(); }), kReadFailed);
    EXPECT_LT(Clock::now() - start, scaled(1s));
    // The line is gone: the next transaction fails at once too. The write is refused, unless
    // the kernel has not finished hanging up the terminal, which then takes the request and the
    // read fails.
    const Clock::time_point again = Clock::now();
    const std::string next = messageOf([&] { servo.readPosition(); });
    EXPECT_TRUE(next == kWriteFailed || next == kReadFailed) << next;
    EXPECT_LT(Clock::now() - again, scaled(1s));
}

INSTANTIATE_TEST_SUITE_P(Cases, HangUpDuringARead,
                         ::testing::Values(ReadCase{"BeforeAnyByte", {}},
                                           ReadCase{"AfterPartOfTheReply", {0x01, 0x03, 0x04}}),
                         [](const ::testing::TestParamInfo<ReadCase>& param) { return std::string(param.param.name); });

// While the line stays hung up the monitor reports a failure every pass and the process uses
// next to no CPU: a loop that spun on the dead descriptor would use a whole core.
TEST(HangUp, MonitorKeepsReportingWithoutSpinning)
{
    Pty pty;
    const Capture out(std::cout);
    Zentravo_p_rtu_Servo servo(pty.slavePath(), 1, 115200, 0.1);
    ASSERT_TRUE(servo.connect());
    servo.startMonitoring(0.05);
    // The first request is out and not answered: the hang-up comes while the monitor reads.
    ASSERT_EQ(pty.readMaster(3s, 8).size(), 8u);
    pty.hangUp();
    const Clock::time_point hungUp = Clock::now();
    while (monitorErrors(out) == 0 && Clock::now() - hungUp < 2s) {
        std::this_thread::sleep_for(10ms);
    }
    // At once, not after the read timeout of 2.66 s, and as a lost line, not a silent controller.
    ASSERT_GT(monitorErrors(out), 0u) << out.text();
    EXPECT_LT(Clock::now() - hungUp, 1s);
    EXPECT_EQ(monitorErrorLines(out).front(), kMonitorError + kReadFailed);

    const std::size_t errorsBefore = monitorErrors(out);
    const auto cpuBefore = zt::processCpuTime();
    const Clock::time_point wallBefore = Clock::now();
    std::this_thread::sleep_for(2s);
    // The main thread's own transactions fail at once too.
    for (int i = 0; i < 3; ++i) {
        const std::string error = messageOf([&] { servo.readSpeed(); });
        EXPECT_TRUE(error == kWriteFailed || error == kReadFailed) << error;
    }
    const auto cpu = zt::processCpuTime() - cpuBefore;
    const auto wall = Clock::now() - wallBefore;
    const std::size_t errors = monitorErrors(out) - errorsBefore;
    servo.stopMonitoring();
    EXPECT_EQ(monitorErrorLines(out).size(), monitorErrors(out)) << "only write and read failures: " << out.text();

    // About one pass per 50 ms interval; generous, the machine may be loaded.
    EXPECT_GE(errors, 8u) << out.text();
    // Near zero: well under a fifth of one core over the window, even under a sanitizer.
    EXPECT_LT(cpu.count(), std::chrono::duration_cast<std::chrono::microseconds>(wall).count() / 5)
        << "CPU " << cpu.count() << " us over " << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()
        << " ms";
    RecordProperty("cpu_us", static_cast<int>(cpu.count()));
    RecordProperty("monitor_errors", static_cast<int>(errors));
}

}  // namespace
