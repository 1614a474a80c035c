// Live monitoring against a scripted controller on a pseudo-terminal.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <thread>

#include "Zentravo_p_rtu_Servo.h"
#include "pty_controller.h"

namespace {

using zt::Answer;
using zt::Clock;
using zt::Ms;
using zt::ScriptedController;
using zt::StreamCapture;
using zt::withCrc;

// Passed as the fourth constructor argument of the servos here, except in the idle-stop test they
// are all connected to a scripted controller.
constexpr double kTimeout = 0.2;
// Upper bound for waiting on the controller, 10 s. Where a test asserts the result of the wait, a
// stalled monitor fails there instead of giving a confusing mismatch in the lines below.
constexpr Ms kWait(10000);

// Modbus RTU reads: slave 1, function 0x03, first register, register count, then the CRC with its
// low byte first. Position spans two registers, 0x0418 and 0x0419; speed and current take one
// each.
const ModbusFrame kReadPosition{0x01, 0x03, 0x04, 0x18, 0x00, 0x02, 0x45, 0x3C};
const ModbusFrame kReadSpeed{0x01, 0x03, 0x04, 0x1A, 0x00, 0x01, 0xA4, 0xFD};
const ModbusFrame kReadCurrent{0x01, 0x03, 0x04, 0x1B, 0x00, 0x01, 0xF5, 0x3D};
// Reply with four data bytes, high word first: 0x00002328 is 9000. The speed reply below carries
// two data bytes, 0x0032, which is 50.
const ModbusFrame kPosition9000{0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1D};
const ModbusFrame kSpeed50{0x01, 0x03, 0x02, 0x00, 0x32, 0x39, 0x91};
const ModbusFrame kCurrent12 = withCrc({0x01, 0x03, 0x02, 0x00, 0x0C});
const std::string kStarted = "实时监控已启动。";
const std::string kStopped = "实时监控已停止。";
// The position is right-aligned in six columns, speed and current in three, each after one space.
// So 9000 gets two extra spaces and 50 gets one.
const std::string kLine9000 = "[实时数据] 位置:   9000, 速度:  50, 电流:  12";

// Builds a handler that answers from fixed registers. The lambda holds the shared pointer, so the
// registers live as long as the controller keeps the handler, well past this function's return.
ScriptedController::Handler device(std::int32_t position, int speed, int current)
{
    auto registers = std::make_shared<zt::RegisterDevice>();
    // The unsigned cast keeps the two's complement bits, so a negative position splits cleanly:
    // -100 is 0xFFFFFF9C, stored as 0xFFFF and 0xFF9C. The mask on speed does the same in 16 bits:
    // -50 becomes 0xFFCE.
    const auto word = static_cast<std::uint32_t>(position);
    registers->set(0x0418, static_cast<std::uint16_t>(word >> 16));
    registers->set(0x0419, static_cast<std::uint16_t>(word & 0xFFFF));
    registers->set(0x041A, static_cast<std::uint16_t>(speed & 0xFFFF));
    registers->set(0x041B, static_cast<std::uint16_t>(current & 0xFFFF));
    return [registers](const ModbusFrame& request) { return registers->answer(request); };
}

// Each poll is the three reads in order, one after the other.
void expectPollCycle(const ScriptedController& controller)
{
    const std::vector<zt::Request> requests = controller.requests();
    const ModbusFrame cycle[] = {kReadPosition, kReadSpeed, kReadCurrent};
    // The log may end in the middle of a poll, so the index modulo 3 picks the expected read:
    // request 4 must be the speed read. An empty log passes, hence callers first wait for a number
    // of requests.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].bytes, cycle[i % 3]) << "request " << i;
    }
}

// Linux lists one directory per thread of the process under /proc/self/task, so counting entries
// counts threads. Zero means the directory could not be opened, which a running process can't
// otherwise report.
std::size_t threadCount()
{
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) {
        return 0;
    }
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which are directory entries but no threads.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

}  // namespace

struct FormatCase {
    // Becomes the suffix of the test's name, so it has to be unique in the suite and made of
    // letters and digits.
    const char* name;
    std::int32_t position;
    int speed;
    int current;
    // The whole expected line for one poll, without its line break.
    std::string line;
};

class MonitorLine : public ::testing::TestWithParam<FormatCase> {};

// Sends register values through the real read path and checks the printed text, so sign handling
// and column widths are tested together.
TEST_P(MonitorLine, FormatAndWidths)
{
    const FormatCase& c = GetParam();
    // Declaration order matters in these tests: the servo comes last and is destroyed first, while
    // the capture and the controller it uses still exist.
    ScriptedController controller({}, device(c.position, c.speed, c.current));
    StreamCapture out(std::cout);
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    servo.startMonitoring(0.05);
    // The seventh request comes after the second line.
    ASSERT_TRUE(controller.waitForRequests(7, kWait));
    servo.stopMonitoring();
    const std::vector<std::string> lines = out.lines();
    // Start line, two data lines and stop line. Seven requests are two whole polls plus the first
    // read of a third.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), kStarted);
    EXPECT_EQ(lines.back(), kStopped);
    // Leaves out the first and last lines. Writing i + 1 < size() avoids the unsigned wrap that
    // size() - 1 would give on an empty list.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i], c.line);
    }
    expectPollCycle(controller);
}

// The cases cover padding, values longer than their columns, and negatives. 1234567 needs seven
// columns and -1000 five, so both must push the line wider rather than be cut, while -50 fills its
// three columns exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorLine,
    ::testing::Values(FormatCase{"Padded", 9000, 50, 12, kLine9000},
                      FormatCase{"WiderThanFields", 1234567, -50, -1000, "[实时数据] 位置: 1234567, 速度: -50, 电流: -1000"},
                      FormatCase{"NegativeAndNarrow", -100, 5, 0, "[实时数据] 位置:   -100, 速度:   5, 电流:   0"}),
    [](const ::testing::TestParamInfo<FormatCase>& param) { return std::string(param.param.name); });

// A second start while the monitor runs must have no effect: no second start line, no second
// thread and no second stream of reads on the port.
TEST(Monitor, StartTwicePrintsOnceAndRunsOneThread)
{
    ScriptedController controller({}, device(9000, 50, 12));
    StreamCapture out(std::cout);
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    // Taken after the connection is up, so threads that exist by then count on both sides of the
    // comparison and the difference is the monitor's own.
    const std::size_t before = threadCount();
    servo.startMonitoring(0.05);
    servo.startMonitoring(0.05);
    // Zero means threads can't be counted here; the line and request checks below still apply.
    if (before > 0) {
        EXPECT_EQ(threadCount(), before + 1);
    }
    ASSERT_TRUE(controller.waitForRequests(10, kWait));
    servo.stopMonitoring();
    const std::vector<std::string> lines = out.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), kStarted);
    // Checks the whole output, since a repeated start line could also turn up between data lines.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kStarted), 1);
    EXPECT_EQ(lines.back(), kStopped);
    // Two pollers would interleave their reads.
    expectPollCycle(controller);
}

TEST(Monitor, StopWhenIdleReturnsAtOnceAndPrintsNothing)
{
    StreamCapture out(std::cout);
    // The path does not exist and connect() is not called, so there is neither a port nor a
    // monitor for the stop to act on.
    Zentravo_p_rtu_Servo servo("/tmp/zentravo-tests-no-such-dir/ttyIDLE", 1, 115200, kTimeout);
    const Clock::time_point start = Clock::now();
    servo.stopMonitoring();
    // The bound lies below the 200 ms pause that a real stop takes, so an idle stop that ran
    // through the same pause would fail.
    EXPECT_LT(Clock::now() - start, Ms(150)) << "an idle stop must not pause";
    EXPECT_EQ(out.text(), "");
}

TEST(Monitor, ErrorsArePrintedAndTheLoopGoesOn)
{
    // The scripted answers are used up one per request; after them the device handler replies.
    // Pass 1 costs one request, pass 2 two, pass 3 three, so the good polls begin with the
    // seventh. The pass 3 frame has a valid CRC, so it is the slave address that gets it rejected.
    ScriptedController controller(
        {
            Answer::silence(),                                                  // pass 1: position
            Answer::bytes(kPosition9000), Answer::bytes({0x01, 0x03, 0x02, 0x00, 0x32, 0x39, 0x92}),  // pass 2: speed
            Answer::bytes(kPosition9000), Answer::bytes(kSpeed50),
            Answer::bytes(withCrc({0x02, 0x03, 0x02, 0x00, 0x0C})),             // pass 3: current
        },
        device(9000, 50, 12));
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    servo.startMonitoring(0.05);
    // Six requests go to the failed passes, six to two good polls, and the thirteenth shows that
    // the second good line is already out.
    ASSERT_TRUE(controller.waitForRequests(13, kWait));
    servo.stopMonitoring();
    const std::vector<std::string> lines = out.lines();
    // Start line, three errors, two data lines and the stop line.
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], kStarted);
    // Nothing of a failed poll is printed but its error.
    EXPECT_EQ(lines[1], "监控错误: Zentravo_p_rtu_Servo Error: Read timeout (no data)");
    EXPECT_EQ(lines[2], "监控错误: Zentravo_p_rtu_Servo Error: CRC Error");
    EXPECT_EQ(lines[3], "监控错误: Zentravo_p_rtu_Servo Error: Response slave address mismatch");
    for (std::size_t i = 4; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i], kLine9000);
    }
    EXPECT_EQ(lines.back(), kStopped);
    // The monitor reports its errors on standard output, in order with the data lines, so standard
    // error has to stay empty.
    EXPECT_EQ(err.text(), "");
    const std::vector<zt::Request> requests = controller.requests();
    // Indexes count from zero: after the failure in request 0, request 1 starts over at the
    // position. Likewise 3 follows the bad speed reply in 2, and 6 the bad current reply in 5.
    EXPECT_EQ(requests[1].bytes, kReadPosition) << "a failed read ends its poll";
    EXPECT_EQ(requests[3].bytes, kReadPosition);
    EXPECT_EQ(requests[6].bytes, kReadPosition);
}

TEST(Monitor, StopReturnsOnlyAfterTheThreadHasEnded)
{
    // The current reply of the first poll comes late, while stop is waiting.
    ScriptedController controller(
        {Answer::bytes(kPosition9000), Answer::bytes(kSpeed50), Answer::bytes(kCurrent12, Ms(400))},
        device(9000, 50, 12));
    StreamCapture out(std::cout);
    {
        Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
        ASSERT_TRUE(servo.connect());
        servo.startMonitoring(0.3);
        // The third request has arrived but its reply is held back 400 ms, so the stop below is
        // called in the middle of a poll.
        ASSERT_TRUE(controller.waitForRequests(3, kWait));
        servo.stopMonitoring();
        const Clock::time_point stopped = Clock::now();
        // The poll in progress ends with the late reply; the interval is not waited out.
        EXPECT_GE(stopped - controller.requests()[2].at, Ms(400));
        // The exact list shows that the poll in progress still prints its line, and that this line
        // comes before the stop line.
        EXPECT_EQ(out.lines(), (std::vector<std::string>{kStarted, kLine9000, kStopped}));
    }
    // Longer than the 0.3 s interval, so a thread that had survived would have polled again by
    // now.
    std::this_thread::sleep_for(Ms(400));
    EXPECT_EQ(controller.requests().size(), 3u) << "nothing polls after stop";
}

TEST(Monitor, StopEndsALongPauseAtOnce)
{
    ScriptedController controller({}, device(9000, 50, 12));
    StreamCapture out(std::cout);
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    // An hour between polls: the monitor makes one poll and then sits in its pause until it is
    // stopped.
    servo.startMonitoring(3600);
    // Waits for the third reply, not just the third request, so that the stop arrives once the
    // first poll has its data.
    ASSERT_TRUE(controller.waitAnswered(3, kWait));
    const Clock::time_point start = Clock::now();
    servo.stopMonitoring();
    // The stop's own 200 ms pause and the thread's end; an hour-long pause would hang here.
    EXPECT_LT(Clock::now() - start, Ms(2000));
    EXPECT_EQ(out.lines(), (std::vector<std::string>{kStarted, kLine9000, kStopped}));
}

// Start and stop from several threads at any moment: one monitor at a time, every start line
// followed by its stop line, and no thread left behind (under ThreadSanitizer, no race).
TEST(Monitor, StartAndStopRaceFromSeveralThreads)
{
    ScriptedController controller({}, device(9000, 50, 12));
    StreamCapture out(std::cout);
    // Counted before the servo exists and compared after it is gone, so any monitor thread left
    // over shows up as a difference.
    const std::size_t threadsBefore = threadCount();
    {
        Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
        ASSERT_TRUE(servo.connect());
        std::vector<std::thread> callers;
        for (int t = 0; t < 3; ++t) {
            // The index is captured by value because the loop changes it while the threads run.
            // The servo is captured by reference, which holds because the callers are joined
            // before its block ends.
            callers.emplace_back([&servo, t] {
                for (int i = 0; i < 4; ++i) {
                    // Callers 0 and 2 begin with a start and caller 1 with a stop, so starts and
                    // stops meet at each step. The last call to take effect may be a start; then
                    // the servo's destructor has to stop the monitor.
                    if ((i + t) % 2 == 0) {
                        servo.startMonitoring(0.01);
                    } else {
                        servo.stopMonitoring();
                    }
                }
            });
        }
        for (std::thread& caller : callers) {
            caller.join();
        }
    }
    EXPECT_EQ(threadCount(), threadsBefore);
    // The line allowed next among start and stop lines. It flips with each one seen, so two starts
    // in a row fail at once, and ending on the start line proves the last run was closed.
    std::string expected = kStarted;
    for (const std::string& line : out.lines()) {
        if (line == kStarted || line == kStopped) {
            EXPECT_EQ(line, expected) << "start and stop lines alternate";
            expected = line == kStarted ? kStopped : kStarted;
        } else {
            // A data line must also be intact; two monitors writing at once could mix their text.
            EXPECT_EQ(line, kLine9000);
        }
    }
    EXPECT_EQ(expected, kStarted) << "the last start has its stop";
}

namespace {

// The requests a monitor with `intervalSeconds` makes within the second after its first poll,
// reported on standard error, in a child process that then exits: a pause of weeks needs no
// stop that cuts it short.
[[noreturn]] void reportRequestsAfterFirstPoll(double intervalSeconds)
{
    ScriptedController controller({}, device(9000, 50, 12));
    // Keeps the monitor's lines off standard output. The result goes to standard error because
    // that is the stream a death test matches.
    StreamCapture out(std::cout);
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    if (!servo.connect()) {
        std::fprintf(stderr, "no connection\n");
        // A nonzero exit code fails the parent's check, so a missing connection can't pass as a
        // quiet monitor.
        std::_Exit(1);
    }
    servo.startMonitoring(intervalSeconds);
    // The result needs no check: if the first poll doesn't complete its requests, the count
    // printed below is not 3 and the parent's match fails.
    controller.waitForRequests(3, kWait);
    std::this_thread::sleep_for(Ms(1000));
    std::fprintf(stderr, "requests: %zu\n", controller.requests().size());
    // Ends the process without running destructors, so the servo's own stop plays no part in the
    // result.
    std::_Exit(0);
}

}  // namespace

struct IntervalCase {
    const char* name;
    double seconds;
};

class HugeInterval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(HugeInterval, OnePollNotBackToBack)
{
    // Beyond 32-bit milliseconds the pause is 2^32 - 1 ms; wrapped, 4294968 s would be 704 ms, and
    // inf or 1e20 (a conversion without a defined result) 0 ms: a second poll within the second.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parent matches this text against the child's standard error. The line break after the 3
    // keeps a count such as 30 from matching.
    EXPECT_EXIT(reportRequestsAfterFirstPoll(GetParam().seconds), ::testing::ExitedWithCode(0), "requests: 3\n");
}

// 4294968 is the first whole number of seconds that does not fit: 4294967 s is 4294967000 ms,
// still below 2^32 - 1.
INSTANTIATE_TEST_SUITE_P(Cases, HugeInterval,
                         ::testing::Values(IntervalCase{"JustBeyond32BitMs", 4294968.0}, IntervalCase{"Huge", 1e20},
                                           IntervalCase{"Infinite", std::numeric_limits<double>::infinity()}),
                         [](const ::testing::TestParamInfo<IntervalCase>& param) { return std::string(param.param.name); });

TEST(Monitor, StartAgainAfterStop)
{
    ScriptedController controller({}, device(9000, 50, 12));
    StreamCapture out(std::cout);
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    servo.startMonitoring(0.05);
    ASSERT_TRUE(controller.waitForRequests(4, kWait));
    servo.stopMonitoring();
    // The second stop finds nothing running and must print nothing; otherwise the line indexes
    // below would be off by one.
    servo.stopMonitoring();
    // Read after the stop, so the first thread is gone and the number is final. The wait below
    // builds on it: four more requests are one whole poll of the second run plus the start of
    // another.
    const std::size_t firstRun = controller.requests().size();
    const std::size_t firstLines = out.lines().size();
    servo.startMonitoring(0.05);
    ASSERT_TRUE(controller.waitForRequests(firstRun + 4, kWait));
    servo.stopMonitoring();

    const std::vector<std::string> lines = out.lines();
    ASSERT_GE(firstLines, 3u);
    ASSERT_GE(lines.size(), firstLines + 3);
    EXPECT_EQ(lines[0], kStarted);
    EXPECT_EQ(lines[firstLines - 1], kStopped);
    EXPECT_EQ(lines[firstLines], kStarted);
    EXPECT_EQ(lines.back(), kStopped);
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        // Skips the stop line of the first run and the start line of the second, which lie next to
        // each other inside the list.
        if (i != firstLines - 1 && i != firstLines) {
            EXPECT_EQ(lines[i], kLine9000) << "line " << i;
        }
    }
    // The first thread ended after whole polls; the second starts a fresh one.
    EXPECT_EQ(firstRun % 3, 0u);
    expectPollCycle(controller);
}

// Leaves out the explicit stop: the destructor has to end the thread and print the stop line.
TEST(Monitor, DestructionStopsIt)
{
    ScriptedController controller({}, device(9000, 50, 12));
    StreamCapture out(std::cout);
    {
        Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
        ASSERT_TRUE(servo.connect());
        servo.startMonitoring(0.05);
        ASSERT_TRUE(controller.waitForRequests(4, kWait));
    }
    // Read after the servo's block has closed. The 200 ms sleep below spans four intervals of 0.05
    // s, enough for a leftover thread to poll again.
    const std::size_t seen = controller.requests().size();
    const std::vector<std::string> lines = out.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), kStarted);
    EXPECT_EQ(lines.back(), kStopped);
    std::this_thread::sleep_for(Ms(200));
    EXPECT_EQ(controller.requests().size(), seen);
}

TEST(Monitor, SharesThePortWithTheCallersTransactions)
{
    // No pause between polls, so the two threads contend for the port all the time; each
    // transaction must still be one whole request and its own reply.
    auto registers = std::make_shared<zt::RegisterDevice>();
    // The reported position takes on the commanded target, so with the moves below it reads 9000
    // or 0. Speed and current stay at the fixed values set next.
    registers->followTarget();
    registers->set(0x041A, 50);
    registers->set(0x041B, 12);
    ScriptedController controller({}, [registers](const ModbusFrame& request) { return registers->answer(request); });
    StreamCapture out(std::cout);
    constexpr int moves = 20;
    {
        Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
        ASSERT_TRUE(servo.connect());
        servo.startMonitoring(0.0);
        for (int i = 0; i < moves; ++i) {
            servo.moveTo(i % 2 == 0 ? 9000 : 0, 50, 25, 60, 60, true);
        }
        servo.stopMonitoring();
    }
    std::size_t motionFrames = 0;
    std::size_t reads = 0;
    const ModbusFrame cycle[] = {kReadPosition, kReadSpeed, kReadCurrent};
    for (const zt::Request& request : controller.requests()) {
        // Function 0x10 writes several registers, which marks a motion. Motions may fall between
        // two reads of one poll, so reads have their own counter and the cycle is checked as if
        // the motions were not there.
        if (request.bytes.size() > 1 && request.bytes[1] == 0x10) {
            ++motionFrames;
        } else {
            EXPECT_EQ(request.bytes, cycle[reads % 3]) << "read " << reads;
            ++reads;
        }
    }
    EXPECT_EQ(motionFrames, static_cast<std::size_t>(moves));
    EXPECT_GE(reads, 3u) << "the monitor polled at least once meanwhile";
    std::size_t triggerLines = 0;
    for (const std::string& line : out.lines()) {
        // rfind with position 0 can match only at the start of the line, so this tests for the
        // prefix.
        if (line.rfind("已触发运动到位置 ", 0) == 0) {
            ++triggerLines;
            EXPECT_TRUE(line == "已触发运动到位置 9000，速度 50%，力 25%" || line == "已触发运动到位置 0，速度 50%，力 25%") << line;
        } else if (line != kStarted && line != kStopped) {
            // Only the two target positions may appear. Another value would mean that a reply was
            // mixed up between the two threads.
            EXPECT_TRUE(line == kLine9000 || line == "[实时数据] 位置:      0, 速度:  50, 电流:  12") << line;
        }
    }
    EXPECT_EQ(triggerLines, static_cast<std::size_t>(moves));
}
