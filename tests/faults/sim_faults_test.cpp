// Each fault of the simulated controller under a running client: the detail the client reports
// for it, the monitor's lines going on through it and coming back once it stops. The client
// stays connected the whole time; the fault starts and stops by re-plugging its line from a
// healthy simulator to a faulty one and back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "capture.h"
#include "process.h"
#include "pty.h"
#include "zentravo/sim/server.h"

namespace {

using namespace std::chrono_literals;
using zt::Capture;
using Clock = std::chrono::steady_clock;
using zt::Patch;
using zentravo::sim::BackgroundSimulator;
using zentravo::sim::ServerSettings;

const std::string kPrefix = "Zentravo_p_rtu_Servo Error: ";
const std::string kDataPrefix = "[实时数据] 位置: ";
const std::string kErrorPrefix = "监控错误: ";
const std::string kOk = "ok";

// A small timeout base keeps the tests short: a silent read gives up after
// 10 ms x 256 + 100 ms = 2.66 s.
constexpr double kTimeoutBase = 0.1;
constexpr double kInterval = 0.05;

std::string detailOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::runtime_error& error) {
        const std::string what = error.what();
        return what.rfind(kPrefix, 0) == 0 ? what.substr(kPrefix.size()) : "unprefixed: " + what;
    }
    return kOk;
}

std::unique_ptr<BackgroundSimulator> simulator(const ServerSettings& settings = {})
{
    return std::make_unique<BackgroundSimulator>(settings);
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

std::size_t countLines(const Capture& out, const std::function<bool(const std::string&)>& match)
{
    const std::vector<std::string> lines = out.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), match));
}

std::size_t dataLines(const Capture& out)
{
    return countLines(out, [](const std::string& l) { return startsWith(l, kDataPrefix); });
}

std::size_t errorLines(const Capture& out, const std::string& detail)
{
    return countLines(out, [&](const std::string& l) { return l == kErrorPrefix + kPrefix + detail; });
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const Clock::time_point deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One client on a re-pluggable line, a healthy simulator plugged in.
class OnLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        healthy = simulator();
        patch.plug(healthy->path());
        ASSERT_TRUE(servo.connect());
    }
    void TearDown() override
    {
        servo.stopMonitoring();
        servo.disconnect();
    }
    // Plugs `next` in and keeps it alive; the one before is dropped once unplugged.
    void plug(std::unique_ptr<BackgroundSimulator> next)
    {
        patch.plug(next->path());
        current = std::move(next);
    }

    Patch patch;
    std::unique_ptr<BackgroundSimulator> healthy;
    std::unique_ptr<BackgroundSimulator> current;
    Zentravo_p_rtu_Servo servo{patch.clientPath(), 1, 115200, kTimeoutBase};
};

struct FaultCase {
    std::string name;
    ServerSettings settings;
    // Details of consecutive direct reads of the position, and of one motion command after them.
    std::vector<std::string> reads;
    std::string motion;
    // The monitor's error detail while the fault lasts.
    std::string monitorDetail;
    // Whether the monitor prints only that error while the fault lasts: false where some polls
    // still succeed or a late reply may be taken for the next request.
    bool onlyThatError;
    // How many of those errors to wait for.
    std::size_t monitorErrors = 2;
};

// Test names show the case's name, not its bytes.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

ServerSettings with(const std::function<void(ServerSettings&)>& set)
{
    ServerSettings settings;
    set(settings);
    return settings;
}

const std::string kTimeout = "Read timeout (no data)";
const std::string kCrc = "CRC Error";
// A reply of another shape refused as this request's, as a late one may be.
const std::string kLength = "Response data length mismatch";

std::vector<FaultCase> faultCases()
{
    return {
        {"Silent", with([](ServerSettings& s) { s.faults.silent = true; }), {kTimeout, kTimeout}, kTimeout, kTimeout, true},
        // 2.45 s: just under the 2.66 s a read waits; the reply is taken.
        {"DelayUnderTimeout", with([](ServerSettings& s) { s.faults.delayMs = 2450; }), {kOk}, kOk, "", true},
        // 2.9 s: just over it. A caller's pause outlasts the late reply, and the next request
        // goes out on a quiet line. The monitor's next request waits only the 100 ms timeout base
        // after the failure (nothing came in it), so every reply, 240 ms after the failure, lands
        // while the next read is under way: refused where the shapes differ, and where they match
        // nothing tells it apart (Modbus RTU has no transaction number). So only the first
        // timeout is certain. Replies that land within that wait: late_reply_test.cpp.
        {"DelayOverTimeout", with([](ServerSettings& s) { s.faults.delayMs = 2900; }), {kTimeout, kTimeout}, kTimeout, kTimeout,
         false, 1},
        // Every second reply 70 ms after the 2.66 s the read waits: inside the wait after a failure,
        // so the late reply is discarded there and the next transaction gets its own.
        {"LateEvery2", with([](ServerSettings& s) { s.faults.lateEvery = 2; s.faults.lateMs = 2730; }),
         {kOk, kTimeout, kOk, kTimeout}, kOk, kTimeout, false},
        {"CrcErrorEvery3", with([](ServerSettings& s) { s.faults.crcErrorEvery = 3; }), {kOk, kOk, kCrc, kOk, kOk, kCrc}, kOk, kCrc,
         false},
        {"DropEvery2", with([](ServerSettings& s) { s.faults.dropEvery = 2; }), {kOk, kTimeout, kOk, kTimeout}, kOk, kTimeout, false},
        // An exception reply to a read fails its length check first; to a write it is reported.
        {"Exception2", with([](ServerSettings& s) { s.slave.forcedException = 2; }),
         {"Response data length mismatch", "Response data length mismatch"}, "Modbus exception (code 2)",
         "Response data length mismatch", true},
        {"WrongSlave", with([](ServerSettings& s) { s.faults.wrongSlave = true; }),
         {"Response slave address mismatch", "Response slave address mismatch"}, "Response slave address mismatch",
         "Response slave address mismatch", true},
        // A gap under the 50 ms that ends a read is inside one reply.
        {"SplitUnder50ms", with([](ServerSettings& s) { s.faults.splitReplyMs = 20; }), {kOk, kOk}, kOk, "", true},
        // Over it, the read ends at the gap with half a frame.
        {"SplitOver50ms", with([](ServerSettings& s) { s.faults.splitReplyMs = 120; }), {kCrc, kCrc}, kCrc, kCrc, false},
    };
}

class Fault : public OnLine, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Fault, DirectTransactionsGiveTheDocumentedDetail)
{
    const FaultCase& c = GetParam();
    plug(simulator(c.settings));
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
        got.push_back(detailOf([&] { servo.readPosition(); }));
        // Let a late or split reply land before the next request, as a caller's pause would.
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_EQ(got, c.reads);
    EXPECT_EQ(detailOf([&] { servo.moveTo(9000, 50, 25, 60, 60, true); }), c.motion);

    // Once the fault stops the same client works again.
    plug(simulator());
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(detailOf([&] { servo.readPosition(); }), kOk);
}

TEST_P(Fault, MonitorGoesOnAndComesBack)
{
    const FaultCase& c = GetParam();
    const Capture out(std::cout);
    servo.startMonitoring(kInterval);
    ASSERT_TRUE(waitUntil([&] { return dataLines(out) >= 2; }, 5s)) << out.text();

    plug(simulator(c.settings));
    const std::size_t linesBefore = out.lines().size();
    if (c.monitorDetail.empty()) {
        // A fault the client rides out: the lines simply go on.
        const std::size_t before = dataLines(out);
        EXPECT_TRUE(waitUntil([&] { return dataLines(out) >= before + 2; }, 20s)) << out.text();
    } else {
        EXPECT_TRUE(waitUntil([&] { return errorLines(out, c.monitorDetail) >= c.monitorErrors; }, 20s))
            << out.text();
    }
    const std::vector<std::string> during = out.lines();

    plug(simulator());
    const std::size_t before = dataLines(out);
    EXPECT_TRUE(waitUntil([&] { return dataLines(out) >= before + 3; }, 10s)) << out.text();
    servo.stopMonitoring();

    if (c.onlyThatError) {
        // Past the first poll after the switch (which may have straddled it), every line while
        // the fault lasted is that fault's.
        for (std::size_t i = linesBefore + 1; i < during.size(); ++i) {
            if (c.monitorDetail.empty()) {
                EXPECT_TRUE(startsWith(during[i], kDataPrefix)) << during[i];
            } else {
                EXPECT_EQ(during[i], kErrorPrefix + kPrefix + c.monitorDetail);
            }
        }
    }
    // Every line the monitor printed is a data line or an error with a documented detail.
    for (const std::string& line : out.lines()) {
        if (line == "实时监控已启动。" || line == "实时监控已停止。" || startsWith(line, kDataPrefix)) {
            continue;
        }
        EXPECT_TRUE(line == kErrorPrefix + kPrefix + kTimeout || line == kErrorPrefix + kPrefix + kCrc ||
                    line == kErrorPrefix + kPrefix + kLength || line == kErrorPrefix + kPrefix + c.monitorDetail)
            << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Simulator, Fault, ::testing::ValuesIn(faultCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& param) { return param.param.name; });

// Noise on the line between exchanges is discarded by the purge before each request.
TEST_F(OnLine, NoiseBetweenExchangesIsDiscarded)
{
    const std::vector<unsigned char> noise = {0x01, 0x03, 0x04, 0x00, 0x00, 0xFF, 0x55, 0xAA, 0x00};
    for (int i = 0; i < 5; ++i) {
        patch.inject(noise);
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(detailOf([&] { servo.readPosition(); }), kOk);
        EXPECT_EQ(detailOf([&] { servo.moveTo(i % 2 ? 0 : 9000, 50, 25, 60, 60, false); }), kOk);
    }
}

// Noise that keeps coming also falls into replies now and then; the monitor reports those polls
// and comes back when the noise stops.
TEST_F(OnLine, MonitorThroughNoise)
{
    const Capture out(std::cout);
    servo.startMonitoring(kInterval);
    ASSERT_TRUE(waitUntil([&] { return dataLines(out) >= 2; }, 5s)) << out.text();
    const Clock::time_point until = Clock::now() + 1500ms;
    while (Clock::now() < until) {
        patch.inject({0xFF, 0x00, 0x13});
        std::this_thread::sleep_for(7ms);
    }
    const std::size_t before = dataLines(out);
    EXPECT_TRUE(waitUntil([&] { return dataLines(out) >= before + 3; }, 10s)) << out.text();
    servo.stopMonitoring();
    for (const std::string& line : out.lines()) {
        EXPECT_TRUE(line == "实时监控已启动。" || line == "实时监控已停止。" || startsWith(line, kDataPrefix) ||
                    line == kErrorPrefix + kPrefix + kCrc || line == kErrorPrefix + kPrefix + kTimeout ||
                    startsWith(line, kErrorPrefix + kPrefix + "Response "))
            << line;
    }
}

// The controller hangs the line up in the middle of a run: the monitor's failures come at once
// and go on every pass, without spinning.
TEST_F(OnLine, HangUpMidRun)
{
    const Capture out(std::cout);
    ServerSettings settings;
    settings.faults.hangupAfter = 12;
    plug(simulator(settings));
    servo.startMonitoring(kInterval);
    ASSERT_TRUE(waitUntil([&] { return patch.hungUp(); }, 10s));
    const Clock::time_point hungUp = Clock::now();
    const std::size_t dataBefore = dataLines(out);
    EXPECT_GE(dataBefore, 2u) << out.text();
    auto failures = [&] {
        return errorLines(out, "Write failed") + errorLines(out, "Read failed");
    };
    ASSERT_TRUE(waitUntil([&] { return failures() >= 1; }, 1s)) << out.text();
    EXPECT_LT(Clock::now() - hungUp, 1s);

    const std::size_t failuresBefore = failures();
    const auto cpuBefore = zt::processCpuTime();
    const Clock::time_point wallBefore = Clock::now();
    std::this_thread::sleep_for(1500ms);
    const auto cpu = zt::processCpuTime() - cpuBefore;
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - wallBefore);
    EXPECT_GE(failures() - failuresBefore, 6u) << out.text();
    EXPECT_LT(cpu.count(), wall.count() / 5) << "CPU " << cpu.count() << " us over " << wall.count() << " us";
    EXPECT_EQ(detailOf([&] { servo.moveTo(0, 50, 25, 60, 60, true); }), "Write failed");
    servo.stopMonitoring();
    EXPECT_EQ(dataLines(out), dataBefore);
}

// The client destroyed right after a motion has started, with the monitor polling back to back:
// the destructor stops the monitor, waits only for the poll in flight, and closes the port.
TEST(Destruction, WhileTheMonitorRunsAndTheActuatorMoves)
{
    const std::unique_ptr<BackgroundSimulator> sim = simulator();
    const Capture out(std::cout);
    Clock::time_point destroying;
    {
        Zentravo_p_rtu_Servo servo(sim->path(), 1, 115200, kTimeoutBase);
        ASSERT_TRUE(servo.connect());
        servo.startMonitoring(0.0);
        ASSERT_TRUE(waitUntil([&] { return dataLines(out) >= 1; }, 5s)) << out.text();
        // 9000 at 50 % speed takes the simulated actuator about 1.8 s.
        ASSERT_EQ(detailOf([&] { servo.moveTo(9000, 50, 25, 60, 60, true); }), kOk);
        destroying = Clock::now();
    }
    // A poll of three reads (about 50 ms each) and the 200 ms pause of the stop; generous.
    EXPECT_LT(Clock::now() - destroying, 2s);
    EXPECT_EQ(out.count("实时监控已停止。"), 1u) << out.text();
    // The port was closed: another client takes it at once.
    Zentravo_p_rtu_Servo next(sim->path(), 1, 115200, kTimeoutBase);
    ASSERT_TRUE(next.connect());
    EXPECT_EQ(detailOf([&] { next.readPosition(); }), kOk);
}

// The monitoring thread and the caller's motions share one client: each transaction holds the
// port from request to reply, so no frame of one is cut by the other's bytes and no poll fails.
TEST_F(OnLine, MonitorAndMotionsShareOneClient)
{
    const Capture out(std::cout);
    servo.startMonitoring(0.0);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(detailOf([&] { servo.moveTo(i % 2 ? 0 : 9000, 50, 25, 60, 60, true); }), kOk) << i;
        EXPECT_EQ(detailOf([&] { servo.setSpeed(40 + i); }), kOk) << i;
    }
    ASSERT_TRUE(waitUntil([&] { return dataLines(out) >= 10; }, 10s)) << out.text();
    servo.stopMonitoring();
    EXPECT_EQ(countLines(out, [](const std::string& l) { return startsWith(l, "已触发运动到位置 "); }), 30u);
    EXPECT_EQ(countLines(out, [](const std::string& l) { return startsWith(l, kErrorPrefix); }), 0u) << out.text();
}

}  // namespace
