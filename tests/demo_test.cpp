// End to end: the built zentravo-demo program against a scripted controller on a
// pseudo-terminal, its standard output and error captured.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>

#include "capture.h"
#include "process.h"
#include "scripted_controller.h"

namespace {

using zt::Answer;
using zt::Ms;
using zt::ScriptedController;
using zt::splitLines;

const ModbusFrame kReadPosition{0x01, 0x03, 0x04, 0x18, 0x00, 0x02, 0x45, 0x3C};
const ModbusFrame kReadSpeed{0x01, 0x03, 0x04, 0x1A, 0x00, 0x01, 0xA4, 0xFD};
const ModbusFrame kReadCurrent{0x01, 0x03, 0x04, 0x1B, 0x00, 0x01, 0xF5, 0x3D};
const ModbusFrame kMove9000{0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x23, 0x28, 0x00,
                            0x32, 0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x01, 0x09, 0x59};
const ModbusFrame kMove0{0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x32, 0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x01, 0x0D, 0x42};

const std::string kTimeoutError = "Zentravo_p_rtu_Servo Error: Read timeout (no data)";
const std::string kMissingPath = "/tmp/zentravo-tests-no-such-dir/ttyDEMO";

// Runs the demo with `args`; a run that outlives `limit` is killed and fails the test.
zt::ProcessResult runDemo(const std::vector<std::string>& args, std::chrono::seconds limit)
{
    std::vector<std::string> argv{ZENTRAVO_DEMO_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    zt::ProcessResult run = zt::runProcess(argv, limit);
    EXPECT_FALSE(run.timedOut) << "the demo did not finish within " << limit.count() << " s";
    return run;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool isMonitorLine(const std::string& line)
{
    return startsWith(line, "[实时数据] ") || startsWith(line, "监控错误: ");
}

std::vector<std::string> withoutMonitorLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> kept;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept),
                 [](const std::string& line) { return !isMonitorLine(line); });
    return kept;
}

// The lines of a full run on `port`, monitor lines left out (scripts/wine-test.sh reads the same
// file): the banner and two lines, six a cycle, five at the end.
std::vector<std::string> sequence(const std::string& port)
{
    std::ifstream file(ZENTRAVO_DEMO_SEQUENCE);
    std::vector<std::string> lines;
    const std::string placeholder = "@PORT@";
    for (std::string line; std::getline(file, line);) {
        const std::size_t at = line.find(placeholder);
        if (at != std::string::npos) {
            line.replace(at, placeholder.size(), port);
        }
        lines.push_back(line);
    }
    EXPECT_EQ(lines.size(), 38u) << "cannot read " << ZENTRAVO_DEMO_SEQUENCE;
    return lines;
}

std::string banner(const std::string& port)
{
    const std::vector<std::string> lines = sequence(port);
    return lines.empty() ? std::string() : lines.front();
}

// A run whose motion failed in the first phase of cycle `k`: its lines up to that phase's
// heading, then the monitor's stop.
std::vector<std::string> failedInCycle(const std::string& port, int k)
{
    std::vector<std::string> lines = sequence(port);
    lines.resize(static_cast<std::size_t>(6 * k));
    lines.push_back("实时监控已停止。");
    return lines;
}

zt::Responder followingDevice()
{
    auto registers = std::make_shared<zt::RegisterDevice>();
    registers->followTarget();
    registers->set(0x041A, 50);
    registers->set(0x041B, 12);
    return zt::answeredBy(registers);
}

}  // namespace

// Against a scripted controller: every line but the samples exactly, each frame byte for byte
// and the pauses between motions. sim.demo_full_run runs it against the simulator process, whose
// actuator travels, and checks the samples' way there and back.
TEST(Demo, FullRun)
{
    ScriptedController controller({}, followingDevice());
    controller.cookLine();
    const zt::ProcessResult run = runDemo({"--port", controller.slavePath()}, std::chrono::seconds(90));
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");

    const std::vector<std::string> lines = splitLines(run.out);
    EXPECT_EQ(withoutMonitorLines(lines), sequence(controller.slavePath()));

    // Live data only while monitoring runs, about one line per 0.65 s, never an error.
    const auto started = std::find(lines.begin(), lines.end(), "实时监控已启动。");
    const auto stopped = std::find(lines.begin(), lines.end(), "实时监控已停止。");
    ASSERT_TRUE(started < stopped);
    std::size_t dataLines = 0;
    for (auto line = lines.begin(); line != lines.end(); ++line) {
        if (!isMonitorLine(*line)) {
            continue;
        }
        ++dataLines;
        EXPECT_TRUE(line > started && line < stopped) << *line;
        EXPECT_TRUE(*line == "[实时数据] 位置:   9000, 速度:  50, 电流:  12" ||
                    *line == "[实时数据] 位置:      0, 速度:  50, 电流:  12")
            << *line;
    }
    EXPECT_GE(dataLines, 20u);

    // Eleven motion frames, byte-exact, at least the pauses apart; the monitor's reads in between.
    std::vector<zt::Request> motion;
    std::size_t reads = 0;
    const ModbusFrame cycle[] = {kReadPosition, kReadSpeed, kReadCurrent};
    for (const zt::Request& request : controller.requests()) {
        if (request.bytes.size() > 1 && request.bytes[1] == 0x10) {
            motion.push_back(request);
        } else {
            EXPECT_EQ(request.bytes, cycle[reads % 3]) << "read " << reads;
            ++reads;
        }
    }
    ASSERT_EQ(motion.size(), 11u);
    for (std::size_t i = 0; i < motion.size(); ++i) {
        EXPECT_EQ(motion[i].bytes, (i % 2 == 0 && i < 10) ? kMove9000 : kMove0) << "motion frame " << i;
        if (i > 0) {
            EXPECT_GE(motion[i].at - motion[i - 1].at, Ms(3000)) << "pause before motion frame " << i;
        }
    }
    EXPECT_GE(run.ended - motion.back().at, Ms(1000));
    const double seconds = std::chrono::duration<double>(run.ended - run.started).count();
    EXPECT_GT(seconds, 31.0);
    EXPECT_LT(seconds, 45.0);
}

TEST(Demo, NoSuchPort)
{
    const zt::ProcessResult run = runDemo({"--port", kMissingPath}, std::chrono::seconds(20));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, banner(kMissingPath) + "\n");
    EXPECT_EQ(run.err, "Error opening serial port: " + kMissingPath + " (Error: 2)\n连接失败！\n");
}

TEST(Demo, WithoutArgumentsUsesCom3)
{
    struct stat info {};
    if (::stat("/dev/ttyS2", &info) == 0) {
        GTEST_SKIP() << "this machine has /dev/ttyS2, the port COM3 names";
    }
    const zt::ProcessResult run = runDemo({}, std::chrono::seconds(20));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, banner("COM3") + "\n");
    EXPECT_EQ(run.err, "Error opening serial port: COM3 (Error: 2)\n连接失败！\n");
}

TEST(Demo, BadOptionTouchesNoPort)
{
    ScriptedController controller;
    const zt::ProcessResult run = runDemo({"--port", controller.slavePath(), "--baud", "fast"}, std::chrono::seconds(20));
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> errLines = splitLines(run.err);
    ASSERT_FALSE(errLines.empty());
    EXPECT_TRUE(startsWith(errLines.back(), "usage: zentravo-demo")) << run.err;
    EXPECT_TRUE(controller.requests().empty());
}

TEST(Demo, SilentController)
{
    ScriptedController controller;
    const zt::ProcessResult run = runDemo({"--port", controller.slavePath(), "--timeout", "0.2"}, std::chrono::seconds(60));
    EXPECT_EQ(run.exitStatus, 1);
    const std::vector<std::string> lines = splitLines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "实时监控已停止。");
    EXPECT_EQ(withoutMonitorLines(lines), failedInCycle(controller.slavePath(), 1));
    for (const std::string& line : lines) {
        if (isMonitorLine(line)) {
            EXPECT_EQ(line, "监控错误: " + kTimeoutError);
        }
    }
    EXPECT_EQ(run.err, "发生异常: " + kTimeoutError + "\n");
    std::size_t motionFrames = 0;
    for (const zt::Request& request : controller.requests()) {
        if (request.bytes == kMove9000) {
            ++motionFrames;
        }
    }
    EXPECT_EQ(motionFrames, 1u);
}

TEST(Demo, ControllerFallsSilentInCycleThree)
{
    // Answers everything until the fifth motion frame (cycle 3, first phase), then nothing.
    auto registers = std::make_shared<zt::RegisterDevice>();
    auto motionFrames = std::make_shared<int>(0);
    auto silent = std::make_shared<bool>(false);
    ScriptedController controller({}, [registers, motionFrames, silent](const ModbusFrame& request) {
        if (request.size() > 1 && request[1] == 0x10 && ++*motionFrames == 5) {
            *silent = true;
        }
        return *silent ? Answer::silence() : registers->answer(request);
    });
    const zt::ProcessResult run = runDemo({"--port", controller.slavePath(), "--timeout", "0.2"}, std::chrono::seconds(60));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(withoutMonitorLines(splitLines(run.out)), failedInCycle(controller.slavePath(), 3));
    EXPECT_EQ(run.err, "发生异常: " + kTimeoutError + "\n");
}
