// The demo program against the simulator program with a fault: it must leave through its error
// path, with the monitor stopped first, the fault's detail as its last line and status 1.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "process.h"
#include "scripted_controller.h"

namespace {

using namespace std::chrono_literals;
using zt::Child;
using zt::Clock;
using zt::ProcessResult;

const std::string kErrorLine = "发生异常: Zentravo_p_rtu_Servo Error: ";

// A simulator program on a pseudo-terminal reached through a link in a fresh directory.
class SimulatorProcess {
public:
    explicit SimulatorProcess(const std::vector<std::string>& options)
    {
        char pattern[] = "/tmp/zentravo-faults-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        link_ = dir_ + "/line";
        std::vector<std::string> argv = {ZENTRAVO_SIM_PATH, "--link", link_};
        argv.insert(argv.end(), options.begin(), options.end());
        child_ = std::make_unique<Child>(argv);
        const Clock::time_point deadline = Clock::now() + 10s;
        struct stat info {};
        while (::lstat(link_.c_str(), &info) != 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ~SimulatorProcess()
    {
        child_.reset();
        ::unlink(link_.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string& link() const { return link_; }

private:
    std::string dir_;
    std::string link_;
    std::unique_ptr<Child> child_;
};

ProcessResult runDemo(const std::string& port)
{
    return zt::runProcess({ZENTRAVO_DEMO_PATH, "--port", port, "--timeout", "0.1"}, 60s);
}

// The detail of the demo's last line on standard error, "发生异常: " and the client's error; a
// failure when the run did not end in that line.
std::string lastErrorDetail(const ProcessResult& run)
{
    const std::vector<std::string> err = zt::splitLines(run.err);
    if (err.empty() || err.back().rfind(kErrorLine, 0) != 0) {
        ADD_FAILURE() << "the demo's standard error does not end in its error line: " << run.err;
        return {};
    }
    return err.back().substr(kErrorLine.size());
}

bool has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct ExitCase {
    std::string name;
    std::vector<std::string> options;
    std::set<std::string> details;  // the last line's detail is one of these
};

void PrintTo(const ExitCase& c, std::ostream* os)
{
    *os << c.name;
}

class DemoExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(DemoExit, FirstMotionFailsThroughTheErrorPath)
{
    const ExitCase& c = GetParam();
    const SimulatorProcess sim(c.options);
    const ProcessResult run = runDemo(sim.link());
    ASSERT_FALSE(run.timedOut) << run.out << run.err;
    EXPECT_EQ(run.exitStatus, 1) << run.err;

    EXPECT_EQ(c.details.count(lastErrorDetail(run)), 1u) << run.err;
    const std::vector<std::string> out = zt::splitLines(run.out);

    EXPECT_TRUE(has(out, "连接成功！")) << run.out;
    EXPECT_TRUE(has(out, "执行阶段 1: 移动到位置 9000...")) << run.out;
    // The monitor was stopped on the way out, after it had started.
    const auto started = std::find(out.begin(), out.end(), "实时监控已启动。");
    const auto stopped = std::find(out.begin(), out.end(), "实时监控已停止。");
    EXPECT_NE(started, out.end());
    EXPECT_NE(stopped, out.end());
    EXPECT_LT(started - out.begin(), stopped - out.begin());
    // The failed motion printed no trigger line and the sequence went no further.
    EXPECT_FALSE(has(out, "已触发运动到位置 9000，速度 50%，力 25%")) << run.out;
    EXPECT_FALSE(has(out, "执行阶段 2: 移动到位置 0...")) << run.out;
    EXPECT_FALSE(has(out, "程序已完成。")) << run.out;
}

const std::set<std::string> kLineGone = {"Write failed", "Read failed"};

INSTANTIATE_TEST_SUITE_P(
    Simulator, DemoExit,
    ::testing::Values(ExitCase{"Silent", {"--silent"}, {"Read timeout (no data)"}},
                      ExitCase{"DropEvery1", {"--drop-every", "1"}, {"Read timeout (no data)"}},
                      ExitCase{"CrcErrorEvery1", {"--crc-error-every", "1"}, {"CRC Error"}},
                      ExitCase{"Exception4", {"--exception", "4"}, {"Modbus exception (code 4)"}},
                      ExitCase{"WrongSlave", {"--wrong-slave"}, {"Response slave address mismatch"}},
                      ExitCase{"SplitOver50ms", {"--split-reply-ms", "120"}, {"CRC Error"}},
                      ExitCase{"HangUpAtOnce", {"--hangup-after", "0"}, kLineGone}),
    [](const ::testing::TestParamInfo<ExitCase>& param) { return param.param.name; });

// The line is hung up a few seconds into the run: live data first, then the monitor's failures,
// then the next motion fails and the demo leaves through its error path.
TEST(DemoExitMidRun, HangUpDuringTheCycles)
{
    const SimulatorProcess sim({"--hangup-after", "20"});
    const Clock::time_point start = Clock::now();
    const ProcessResult run = runDemo(sim.link());
    ASSERT_FALSE(run.timedOut) << run.out << run.err;
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_EQ(kLineGone.count(lastErrorDetail(run)), 1u) << run.err;
    const std::vector<std::string> out = zt::splitLines(run.out);
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const std::string& l) { return l.rfind("[实时数据] ", 0) == 0; }))
        << run.out;
    EXPECT_TRUE(has(out, "已触发运动到位置 9000，速度 50%，力 25%")) << run.out;
    EXPECT_TRUE(has(out, "实时监控已停止。")) << run.out;
    EXPECT_FALSE(has(out, "程序已完成。"));
    // It ends at the first motion after the hang-up, not after a timeout per remaining step.
    EXPECT_LT(Clock::now() - start, 20s);
}

}  // namespace
