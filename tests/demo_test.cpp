// End to end: the built zentravo-demo program against a scripted controller on a
// pseudo-terminal, its standard output and error captured in files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "pty_controller.h"

namespace {

using zt::Answer;
using zt::Clock;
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

struct DemoRun {
    bool exited = false;
    int status = -1;
    std::string out;
    std::string err;
    Clock::time_point started;
    Clock::time_point ended;
};

std::string slurp(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs the demo with `args`; a run that outlives `limit` is killed and reported as not exited.
DemoRun runDemo(const std::vector<std::string>& args, std::chrono::seconds limit)
{
    char outPath[] = "/tmp/zentravo-demo-out-XXXXXX";
    char errPath[] = "/tmp/zentravo-demo-err-XXXXXX";
    const int outFd = ::mkostemp(outPath, O_CLOEXEC);
    const int errFd = ::mkostemp(errPath, O_CLOEXEC);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    DemoRun run;
    if (outFd < 0 || errFd < 0 || nullFd < 0) {
        ADD_FAILURE() << "cannot create the capture files";
        return run;
    }
    std::vector<std::string> words{ZENTRAVO_DEMO_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    run.started = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(nullFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid > 0) {
        const Clock::time_point deadline = run.started + limit;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(Ms(20));
        }
        run.ended = Clock::now();
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the demo did not finish within " << limit.count() << " s";
        } else if (done == pid && WIFEXITED(status)) {
            run.exited = true;
            run.status = WEXITSTATUS(status);
        }
    } else {
        ADD_FAILURE() << "fork failed";
    }
    ::close(outFd);
    ::close(errFd);
    ::close(nullFd);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    ::unlink(outPath);
    ::unlink(errPath);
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

std::string banner(const std::string& port)
{
    return "正在初始化伺服步进控制器 SDK (端口: " + port + ", ID: 1)...";
}

std::vector<std::string> cycleLines(int k)
{
    return {"", "--- 第 " + std::to_string(k) + "/5 次循环 ---", "执行阶段 1: 移动到位置 9000...",
            "已触发运动到位置 9000，速度 50%，力 25%", "执行阶段 2: 移动到位置 0...",
            "已触发运动到位置 0，速度 50%，力 25%"};
}

ScriptedController::Handler followingDevice()
{
    auto registers = std::make_shared<zt::RegisterDevice>();
    registers->followTarget();
    registers->set(0x041A, 50);
    registers->set(0x041B, 12);
    return [registers](const ModbusFrame& request) { return registers->answer(request); };
}

}  // namespace

TEST(Demo, FullRun)
{
    ScriptedController controller({}, followingDevice());
    controller.cookLine();
    const DemoRun run = runDemo({"--port", controller.slavePath()}, std::chrono::seconds(90));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");

    std::vector<std::string> expected{banner(controller.slavePath()), "连接成功！", "实时监控已启动。"};
    for (int k = 1; k <= 5; ++k) {
        const std::vector<std::string> block = cycleLines(k);
        expected.insert(expected.end(), block.begin(), block.end());
    }
    expected.insert(expected.end(), {"", "循环结束，确认最终状态为张开 (位置 0)...", "已触发运动到位置 0，速度 50%，力 25%",
                                     "实时监控已停止。", "程序已完成。"});
    const std::vector<std::string> lines = splitLines(run.out);
    EXPECT_EQ(withoutMonitorLines(lines), expected);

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
    const DemoRun run = runDemo({"--port", kMissingPath}, std::chrono::seconds(20));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, banner(kMissingPath) + "\n");
    EXPECT_EQ(run.err, "Error opening serial port: " + kMissingPath + " (Error: 2)\n连接失败！\n");
}

TEST(Demo, WithoutArgumentsUsesCom3)
{
    struct stat info {};
    if (::stat("/dev/ttyS2", &info) == 0) {
        GTEST_SKIP() << "this machine has /dev/ttyS2, the port COM3 names";
    }
    const DemoRun run = runDemo({}, std::chrono::seconds(20));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, banner("COM3") + "\n");
    EXPECT_EQ(run.err, "Error opening serial port: COM3 (Error: 2)\n连接失败！\n");
}

TEST(Demo, BadOptionTouchesNoPort)
{
    ScriptedController controller;
    const DemoRun run = runDemo({"--port", controller.slavePath(), "--baud", "fast"}, std::chrono::seconds(20));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> errLines = splitLines(run.err);
    ASSERT_FALSE(errLines.empty());
    EXPECT_TRUE(startsWith(errLines.back(), "usage: zentravo-demo")) << run.err;
    EXPECT_TRUE(controller.requests().empty());
}

TEST(Demo, SilentController)
{
    ScriptedController controller;
    const DemoRun run = runDemo({"--port", controller.slavePath(), "--timeout", "0.2"}, std::chrono::seconds(60));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> lines = splitLines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "实时监控已停止。");
    std::vector<std::string> expected{banner(controller.slavePath()), "连接成功！", "实时监控已启动。"};
    const std::vector<std::string> first = cycleLines(1);
    expected.insert(expected.end(), first.begin(), first.begin() + 3);
    expected.push_back("实时监控已停止。");
    EXPECT_EQ(withoutMonitorLines(lines), expected);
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
    const DemoRun run = runDemo({"--port", controller.slavePath(), "--timeout", "0.2"}, std::chrono::seconds(60));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> expected{banner(controller.slavePath()), "连接成功！", "实时监控已启动。"};
    for (int k = 1; k <= 2; ++k) {
        const std::vector<std::string> block = cycleLines(k);
        expected.insert(expected.end(), block.begin(), block.end());
    }
    const std::vector<std::string> third = cycleLines(3);
    expected.insert(expected.end(), third.begin(), third.begin() + 3);
    expected.push_back("实时监控已停止。");
    EXPECT_EQ(withoutMonitorLines(splitLines(run.out)), expected);
    EXPECT_EQ(run.err, "发生异常: " + kTimeoutError + "\n");
}
