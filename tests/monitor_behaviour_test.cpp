// Live monitoring on the in-memory transport: its lines and their format, start and stop from
// any thread, the monitoring thread's end, and its share of the line. No OS calls, so it builds
// and runs on every platform.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "memory_line.h"
#include "timing.h"

namespace {

using zt::Answer;
using zt::answeredBy;
using zt::Bytes;
using zt::Clock;
using zt::Line;
using zt::Ms;
using zt::RegisterDevice;
using zt::Responder;
using zt::Sink;
using zt::settledThreadCount;
using zt::threadCount;
using zt::threadCountOnceAt;
using zt::withCrc;

constexpr Ms kWait(10000);

const Bytes kReadPosition{0x01, 0x03, 0x04, 0x18, 0x00, 0x02, 0x45, 0x3C};
const Bytes kReadSpeed{0x01, 0x03, 0x04, 0x1A, 0x00, 0x01, 0xA4, 0xFD};
const Bytes kReadCurrent{0x01, 0x03, 0x04, 0x1B, 0x00, 0x01, 0xF5, 0x3D};
const Bytes kPosition9000{0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1D};
const Bytes kSpeed50{0x01, 0x03, 0x02, 0x00, 0x32, 0x39, 0x91};
const Bytes kCurrent12 = withCrc({0x01, 0x03, 0x02, 0x00, 0x0C});
const std::string kStarted = "实时监控已启动。";
const std::string kStopped = "实时监控已停止。";
const std::string kLine9000 = "[实时数据] 位置:   9000, 速度:  50, 电流:  12";

Responder device(std::int32_t position, int speed, int current)
{
    auto registers = std::make_shared<RegisterDevice>();
    const auto word = static_cast<std::uint32_t>(position);
    registers->set(0x0418, static_cast<std::uint16_t>(word >> 16));
    registers->set(0x0419, static_cast<std::uint16_t>(word & 0xFFFF));
    registers->set(0x041A, static_cast<std::uint16_t>(speed & 0xFFFF));
    registers->set(0x041B, static_cast<std::uint16_t>(current & 0xFFFF));
    return answeredBy(registers);
}

// Each poll is the three reads in order, one after the other.
void expectPollCycle(const Line& line)
{
    const std::vector<Bytes> sent = line.sent();
    const Bytes cycle[] = {kReadPosition, kReadSpeed, kReadCurrent};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i], cycle[i % 3]) << "request " << i;
    }
}

// A client on `line` whose lines go to `sink`.
struct Client {
    Client(Line& line, Sink& sink) : servo(line.bus, 1) { servo.setOutput(sink.function()); }
    Zentravo_p_rtu_Servo servo;
};

// A connected client on a line to a controller at rest at 9000, speed 50, current 12.
class MonitorAt9000 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(client.servo.connect()); }

    Line line{{}, device(9000, 50, 12)};
    Sink sink;
    Client client{line, sink};
};

}  // namespace

struct FormatCase {
    const char* name;
    std::int32_t position;
    int speed;
    int current;
    std::string line;
};

class MonitorLine : public ::testing::TestWithParam<FormatCase> {};

TEST_P(MonitorLine, FormatAndWidths)
{
    const FormatCase& c = GetParam();
    Line line({}, device(c.position, c.speed, c.current));
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.servo.connect());
    client.servo.startMonitoring(0.05);
    // The seventh request comes after the second line.
    ASSERT_TRUE(line.memory->waitForRequests(7, kWait));
    client.servo.stopMonitoring();
    const std::vector<std::string> lines = sink.out();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), kStarted);
    EXPECT_EQ(lines.back(), kStopped);
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i], c.line);
    }
    EXPECT_TRUE(sink.err().empty());
    expectPollCycle(line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorLine,
    ::testing::Values(FormatCase{"Padded", 9000, 50, 12, kLine9000},
                      FormatCase{"WiderThanFields", 1234567, -50, -1000, "[实时数据] 位置: 1234567, 速度: -50, 电流: -1000"},
                      FormatCase{"NegativeAndNarrow", -100, 5, 0, "[实时数据] 位置:   -100, 速度:   5, 电流:   0"}),
    [](const ::testing::TestParamInfo<FormatCase>& param) { return std::string(param.param.name); });

TEST_F(MonitorAt9000, StartTwicePrintsOnceAndRunsOneThread)
{
    const std::optional<std::size_t> before = settledThreadCount();
    client.servo.startMonitoring(0.05);
    client.servo.startMonitoring(0.05);
    if (before) {
        EXPECT_EQ(threadCount().value_or(0), *before + 1);
    }
    ASSERT_TRUE(line.memory->waitForRequests(10, kWait));
    client.servo.stopMonitoring();
    const std::vector<std::string> lines = sink.out();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), kStarted);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kStarted), 1);
    EXPECT_EQ(lines.back(), kStopped);
    // Two pollers would interleave their reads.
    expectPollCycle(line);
}

TEST(Monitor, StopWhenIdleReturnsAtOnceAndPrintsNothing)
{
    Line line;
    Sink sink;
    Client client(line, sink);
    const Clock::time_point start = Clock::now();
    client.servo.stopMonitoring();
    client.servo.stopMonitoring();
    EXPECT_LT(Clock::now() - start, Ms(150)) << "an idle stop must not pause";
    EXPECT_TRUE(sink.out().empty());
    EXPECT_TRUE(sink.err().empty());
}

TEST(Monitor, ErrorsArePrintedAndTheLoopGoesOn)
{
    Line line(
        {
            Answer::silence(),                                                                        // pass 1: position
            Answer::bytes(kPosition9000), Answer::bytes({0x01, 0x03, 0x02, 0x00, 0x32, 0x39, 0x92}),  // pass 2: speed
            Answer::bytes(kPosition9000), Answer::bytes(kSpeed50),
            Answer::bytes(withCrc({0x02, 0x03, 0x02, 0x00, 0x0C})),  // pass 3: current
        },
        device(9000, 50, 12));
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.servo.connect());
    client.servo.startMonitoring(0.05);
    ASSERT_TRUE(line.memory->waitForRequests(13, kWait));
    client.servo.stopMonitoring();
    const std::vector<std::string> lines = sink.out();
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], kStarted);
    // Nothing of a failed poll is printed but its error, on the monitor's own channel.
    EXPECT_EQ(lines[1], "监控错误: Zentravo_p_rtu_Servo Error: Read timeout (no data)");
    EXPECT_EQ(lines[2], "监控错误: Zentravo_p_rtu_Servo Error: CRC Error");
    EXPECT_EQ(lines[3], "监控错误: Zentravo_p_rtu_Servo Error: Response slave address mismatch");
    for (std::size_t i = 4; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i], kLine9000);
    }
    EXPECT_EQ(lines.back(), kStopped);
    EXPECT_TRUE(sink.err().empty());
    const std::vector<Bytes> sent = line.sent();
    EXPECT_EQ(sent[1], kReadPosition) << "a failed read ends its poll";
    EXPECT_EQ(sent[3], kReadPosition);
    EXPECT_EQ(sent[6], kReadPosition);
}

TEST(Monitor, StopReturnsOnlyAfterTheThreadHasEnded)
{
    // The current reply of the first poll comes late, while stop is waiting.
    Line line({Answer::bytes(kPosition9000), Answer::bytes(kSpeed50), Answer::bytes(kCurrent12, Ms(400))},
              device(9000, 50, 12));
    Sink sink;
    {
        Client client(line, sink);
        ASSERT_TRUE(client.servo.connect());
        client.servo.startMonitoring(0.3);
        ASSERT_TRUE(line.memory->waitForRequests(3, kWait));
        client.servo.stopMonitoring();
        const Clock::time_point stopped = Clock::now();
        // The poll in progress ends with the late reply; the interval is not waited out.
        EXPECT_GE(stopped - line.memory->requests()[2].at, Ms(400));
        EXPECT_EQ(sink.out(), (std::vector<std::string>{kStarted, kLine9000, kStopped}));
    }
    std::this_thread::sleep_for(Ms(400));
    EXPECT_EQ(line.memory->requests().size(), 3u) << "nothing polls after stop";
}

TEST_F(MonitorAt9000, StopEndsALongPauseAtOnce)
{
    client.servo.startMonitoring(3600);
    ASSERT_TRUE(line.memory->waitAnswered(3, kWait));
    const Clock::time_point start = Clock::now();
    client.servo.stopMonitoring();
    // The stop's own 200 ms pause and the thread's end; an hour-long pause would hang here.
    EXPECT_LT(Clock::now() - start, zt::scaled(Ms(2000)));
    EXPECT_EQ(sink.out(), (std::vector<std::string>{kStarted, kLine9000, kStopped}));
}

struct IntervalCase {
    const char* name;
    double seconds;
};

// The stop pauses 200 ms before it waits for the thread, whether the thread is waiting out its
// interval (and so ends at once) or polling back to back. Only a lower bound: a busy machine
// makes the stop longer, never shorter.
class StopPause : public MonitorAt9000, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(StopPause, AtLeast200Ms)
{
    client.servo.startMonitoring(GetParam().seconds);
    ASSERT_TRUE(line.memory->waitAnswered(3, kWait));
    const Clock::time_point start = Clock::now();
    client.servo.stopMonitoring();
    const auto took = std::chrono::duration_cast<Ms>(Clock::now() - start);
    EXPECT_GE(took.count(), 200) << "the stop took " << took.count() << " ms";
    EXPECT_EQ(sink.out().back(), kStopped);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopPause,
                         ::testing::Values(IntervalCase{"BackToBack", 0.0}, IntervalCase{"Hour", 3600.0}),
                         [](const ::testing::TestParamInfo<IntervalCase>& param) { return std::string(param.param.name); });

// A sample handler that stops its own monitor: the thread cannot wait for itself, so the loop
// ends after that pass and the next stop waits for the thread and prints the stop line; the
// monitor can be started again after it.
TEST_F(MonitorAt9000, StoppedFromItsOwnHandler)
{
    std::atomic<int> samples{0};
    client.servo.startMonitoring(0.01, [&](const zentravo::Sample&) {
        ++samples;
        client.servo.stopMonitoring();
    });
    ASSERT_TRUE(line.memory->waitAnswered(1, kWait));
    std::this_thread::sleep_for(Ms(300));
    EXPECT_EQ(samples.load(), 1) << "no poll after the handler stopped the monitor";
    EXPECT_EQ(line.sent().size(), 1u);
    EXPECT_EQ(sink.out(), std::vector<std::string>{kStarted});
    client.servo.stopMonitoring();
    EXPECT_EQ(sink.out(), (std::vector<std::string>{kStarted, kStopped}));
    client.servo.stopMonitoring();
    client.servo.startMonitoring(0.01);
    ASSERT_TRUE(line.memory->waitAnswered(4, kWait));
    client.servo.stopMonitoring();
    const std::vector<std::string> lines = sink.out();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2], kStarted);
    EXPECT_EQ(lines.back(), kStopped);
}

// Start and stop from several threads at any moment: one monitor at a time, every start line
// followed by its stop line, and no thread left behind (under ThreadSanitizer, no race).
TEST(Monitor, StartAndStopRaceFromSeveralThreads)
{
    Line line({}, device(9000, 50, 12));
    Sink sink;
    const std::optional<std::size_t> threadsBefore = settledThreadCount();
    {
        Client client(line, sink);
        ASSERT_TRUE(client.servo.connect());
        std::vector<std::thread> callers;
        for (int t = 0; t < 3; ++t) {
            callers.emplace_back([&client, t] {
                for (int i = 0; i < 4; ++i) {
                    if ((i + t) % 2 == 0) {
                        client.servo.startMonitoring(0.01);
                    } else {
                        client.servo.stopMonitoring();
                    }
                }
            });
        }
        for (std::thread& caller : callers) {
            caller.join();
        }
    }
    if (threadsBefore) {
        EXPECT_EQ(threadCountOnceAt(*threadsBefore, kWait).value_or(0), *threadsBefore);
    }
    std::string expected = kStarted;
    for (const std::string& text : sink.out()) {
        if (text == kStarted || text == kStopped) {
            EXPECT_EQ(text, expected) << "start and stop lines alternate";
            expected = text == kStarted ? kStopped : kStarted;
        } else {
            EXPECT_EQ(text, kLine9000);
        }
    }
    EXPECT_EQ(expected, kStarted) << "the last start has its stop";
}

class HugeInterval : public MonitorAt9000, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(HugeInterval, OnePollNotBackToBack)
{
    // Beyond 32-bit milliseconds the pause is 2^32 - 1 ms; wrapped, 4294968 s would be 704 ms, and
    // inf or 1e20 (a conversion without a defined result) 0 ms: a second poll within the second.
    client.servo.startMonitoring(GetParam().seconds);
    ASSERT_TRUE(line.memory->waitForRequests(3, kWait));
    std::this_thread::sleep_for(Ms(1000));
    EXPECT_EQ(line.memory->requests().size(), 3u);
    client.servo.stopMonitoring();
    EXPECT_EQ(sink.out(), (std::vector<std::string>{kStarted, kLine9000, kStopped}));
}

INSTANTIATE_TEST_SUITE_P(Cases, HugeInterval,
                         ::testing::Values(IntervalCase{"JustBeyond32BitMs", 4294968.0}, IntervalCase{"Huge", 1e20},
                                           IntervalCase{"Infinite", std::numeric_limits<double>::infinity()}),
                         [](const ::testing::TestParamInfo<IntervalCase>& param) { return std::string(param.param.name); });

TEST_F(MonitorAt9000, StartAgainAfterStop)
{
    client.servo.startMonitoring(0.05);
    ASSERT_TRUE(line.memory->waitForRequests(4, kWait));
    client.servo.stopMonitoring();
    client.servo.stopMonitoring();
    const std::size_t firstRun = line.memory->requests().size();
    const std::size_t firstLines = sink.out().size();
    client.servo.startMonitoring(0.05);
    ASSERT_TRUE(line.memory->waitForRequests(firstRun + 4, kWait));
    client.servo.stopMonitoring();

    const std::vector<std::string> lines = sink.out();
    ASSERT_GE(firstLines, 3u);
    ASSERT_GE(lines.size(), firstLines + 3);
    EXPECT_EQ(lines[0], kStarted);
    EXPECT_EQ(lines[firstLines - 1], kStopped);
    EXPECT_EQ(lines[firstLines], kStarted);
    EXPECT_EQ(lines.back(), kStopped);
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        if (i != firstLines - 1 && i != firstLines) {
            EXPECT_EQ(lines[i], kLine9000) << "line " << i;
        }
    }
    // The first thread ended after whole polls; the second starts a fresh one.
    EXPECT_EQ(firstRun % 3, 0u);
    expectPollCycle(line);
}

TEST(Monitor, DestructionStopsIt)
{
    Line line({}, device(9000, 50, 12));
    Sink sink;
    {
        Client client(line, sink);
        ASSERT_TRUE(client.servo.connect());
        client.servo.startMonitoring(0.05);
        ASSERT_TRUE(line.memory->waitForRequests(4, kWait));
    }
    const std::size_t seen = line.memory->requests().size();
    const std::vector<std::string> lines = sink.out();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), kStarted);
    EXPECT_EQ(lines.back(), kStopped);
    std::this_thread::sleep_for(Ms(200));
    EXPECT_EQ(line.memory->requests().size(), seen);
}

TEST(Monitor, SharesTheLineWithTheCallersTransactions)
{
    // No pause between polls, so the two threads contend for the line all the time; each
    // transaction must still be one whole request and its own reply.
    auto registers = std::make_shared<RegisterDevice>();
    registers->followTarget();
    registers->set(0x041A, 50);
    registers->set(0x041B, 12);
    Line line({}, answeredBy(registers));
    Sink sink;
    constexpr int moves = 20;
    {
        Client client(line, sink);
        ASSERT_TRUE(client.servo.connect());
        client.servo.startMonitoring(0.0);
        for (int i = 0; i < moves; ++i) {
            client.servo.moveTo(i % 2 == 0 ? 9000 : 0, 50, 25, 60, 60, true);
        }
        client.servo.stopMonitoring();
    }
    std::size_t motionFrames = 0;
    std::size_t reads = 0;
    const Bytes cycle[] = {kReadPosition, kReadSpeed, kReadCurrent};
    for (const Bytes& request : line.sent()) {
        if (request.size() > 1 && request[1] == 0x10) {
            ++motionFrames;
        } else {
            EXPECT_EQ(request, cycle[reads % 3]) << "read " << reads;
            ++reads;
        }
    }
    EXPECT_EQ(motionFrames, static_cast<std::size_t>(moves));
    EXPECT_GE(reads, 3u) << "the monitor polled at least once meanwhile";
    std::size_t triggerLines = 0;
    for (const std::string& text : sink.out()) {
        if (text.rfind("已触发运动到位置 ", 0) == 0) {
            ++triggerLines;
            EXPECT_TRUE(text == "已触发运动到位置 9000，速度 50%，力 25%" || text == "已触发运动到位置 0，速度 50%，力 25%") << text;
        } else if (text != kStarted && text != kStopped) {
            EXPECT_TRUE(text == kLine9000 || text == "[实时数据] 位置:      0, 速度:  50, 电流:  12") << text;
        }
    }
    EXPECT_EQ(triggerLines, static_cast<std::size_t>(moves));
    EXPECT_TRUE(sink.err().empty());
}
