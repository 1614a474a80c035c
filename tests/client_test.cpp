// The client against a scripted controller on a pseudo-terminal, for what only a real line
// shows: connecting and the system's failures, port names, exclusive use, the line made raw,
// reads through the port, hang-ups, and the console as the default sink. The client's own
// behaviour is tested on the in-memory transport (client_behaviour_test.cpp).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <thread>

#include "Zentravo_p_rtu_Servo.h"
#include "capture.h"
#include "scripted_controller.h"
#include "serial/posix_device_path.h"

namespace {

using zt::Answer;
using zt::clientError;
using zt::Clock;
using zt::messageOf;
using zt::Ms;
using zt::ScriptedController;
using zt::Capture;
using zt::withCrc;

// A small timeout base keeps silent reads short: 10 ms x 256 + 200 ms.
constexpr double kTimeout = 0.2;

const ModbusFrame kReadPosition{0x01, 0x03, 0x04, 0x18, 0x00, 0x02, 0x45, 0x3C};
const ModbusFrame kPosition9000{0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1D};
const ModbusFrame kMoveAck{0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x21, 0xF7};
const std::string kLine9000 = "已触发运动到位置 9000，速度 50%，力 25%";

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double threadCpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A path under a directory that does not exist.
const std::string kMissingPath = "/tmp/zentravo-tests-no-such-dir/ttyMISSING";

}  // namespace

// ---------------------------------------------------------------------------------------------
// connect and disconnect

TEST(Connect, ClientWithoutConnectTouchesNothing)
{
    ScriptedController controller({Answer::bytes(kPosition9000)});
    Capture out(std::cout);
    Capture err(std::cerr);
    Zentravo_p_rtu_Servo holder(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(holder.connect());
    { Zentravo_p_rtu_Servo idle(controller.slavePath(), 1, 115200, kTimeout); }
    EXPECT_EQ(holder.readPosition(), 9000);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(controller.sent(), std::vector<ModbusFrame>{kReadPosition});
}

TEST(Connect, MissingPathNamesThePortAndErrno)
{
    Capture err(std::cerr);
    Zentravo_p_rtu_Servo servo(kMissingPath, 1, 115200, kTimeout);
    EXPECT_FALSE(servo.connect());
    EXPECT_EQ(err.text(), "Error opening serial port: " + kMissingPath + " (Error: 2)\n");
    servo.disconnect();
    EXPECT_EQ(messageOf([&] { servo.readPosition(); }), clientError("Not connected"));
}

TEST(Connect, ComNameIsReportedAsPassed)
{
    // COM999 is /dev/ttyS998, which no machine has.
    Capture err(std::cerr);
    Zentravo_p_rtu_Servo servo("COM999", 1, 115200, kTimeout);
    EXPECT_FALSE(servo.connect());
    EXPECT_EQ(err.text(), "Error opening serial port: COM999 (Error: 2)\n");
}

// The table of port names on Linux in docs/client.md, with the names at its edges.
struct PortNameCase {
    const char* name;
    std::string portName;
    std::string device;
};

class PortName : public ::testing::TestWithParam<PortNameCase> {};

TEST_P(PortName, DeviceOpened)
{
    EXPECT_EQ(zentravo::serial::devicePath(GetParam().portName), GetParam().device);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortName,
    ::testing::Values(PortNameCase{"UsbAdapterPath", "/dev/ttyUSB0", "/dev/ttyUSB0"},
                      PortNameCase{"PseudoTerminalPath", "/dev/pts/4", "/dev/pts/4"},
                      PortNameCase{"SlashBeforeComName", "./COM3", "./COM3"},
                      PortNameCase{"Com1", "COM1", "/dev/ttyS0"},
                      PortNameCase{"Com3", "COM3", "/dev/ttyS2"},
                      PortNameCase{"Com10", "COM10", "/dev/ttyS9"},
                      PortNameCase{"Com0", "COM0", "/dev/COM0"},
                      PortNameCase{"ComWithoutNumber", "COM", "/dev/COM"},
                      PortNameCase{"ComAndLetters", "COM3a", "/dev/COM3a"},
                      PortNameCase{"LowerCaseCom", "com3", "/dev/com3"},
                      // Too many digits for a port number: a name like any other, not an exception.
                      PortNameCase{"ComWithTwentyDigits", "COM12345678901234567890", "/dev/COM12345678901234567890"},
                      PortNameCase{"DeviceName", "ttyUSB0", "/dev/ttyUSB0"}),
    [](const ::testing::TestParamInfo<PortNameCase>& param) { return std::string(param.param.name); });

TEST(Connect, NameWithoutSlashIsOpenedUnderDev)
{
    // "null" is /dev/null: its open succeeds and connect fails only at the line settings. Passed
    // to the system as given, the name would fail at the open, no file of that name being here.
    ASSERT_NE(::access("null", F_OK), 0) << "the working directory has a file named null";
    Capture err(std::cerr);
    Zentravo_p_rtu_Servo servo("null", 1, 115200, kTimeout);
    EXPECT_FALSE(servo.connect());
    EXPECT_EQ(err.text(), "Error getting serial state\n");
}

TEST(Connect, RegularFileHasNoSerialState)
{
    char path[] = "/tmp/zentravo-tests-file-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        Capture err(std::cerr);
        Zentravo_p_rtu_Servo first(path, 1, 115200, kTimeout);
        EXPECT_FALSE(first.connect());
        // The failed open was closed: a second client fails the same way, not at the open.
        Zentravo_p_rtu_Servo second(path, 1, 115200, kTimeout);
        EXPECT_FALSE(second.connect());
        EXPECT_EQ(err.text(), "Error getting serial state\nError getting serial state\n");
        EXPECT_EQ(messageOf([&] { first.readPosition(); }), clientError("Not connected"));
    }
    ::unlink(path);
}

TEST(Connect, SpeedTheSystemCannotSet)
{
    ScriptedController controller({Answer::bytes(kPosition9000)});
    Capture err(std::cerr);
    Zentravo_p_rtu_Servo odd(controller.slavePath(), 1, 12345, kTimeout);
    EXPECT_FALSE(odd.connect());
    EXPECT_EQ(err.text(), "Error setting serial state\n");
    EXPECT_EQ(messageOf([&] { odd.readPosition(); }), clientError("Not connected"));
    // The failed client let go of the port.
    Zentravo_p_rtu_Servo good(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(good.connect());
    EXPECT_EQ(good.readPosition(), 9000);
}

TEST(Connect, ExclusiveUntilDisconnected)
{
    ScriptedController controller({Answer::bytes(kPosition9000), Answer::bytes(kPosition9000)});
    Capture err(std::cerr);
    Zentravo_p_rtu_Servo first(controller.slavePath(), 1, 115200, kTimeout);
    Zentravo_p_rtu_Servo second(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(first.connect());
    EXPECT_FALSE(second.connect());
    // Busy for an ordinary user (TIOCEXCL), would block for one holding the lock (root).
    const std::string prefix = "Error opening serial port: " + controller.slavePath() + " (Error: ";
    const std::string text = err.text();
    EXPECT_TRUE(text == prefix + std::to_string(EBUSY) + ")\n" || text == prefix + std::to_string(EWOULDBLOCK) + ")\n")
        << text;
    // The refused client disturbed nothing.
    EXPECT_EQ(first.readPosition(), 9000);
    first.disconnect();
    ASSERT_TRUE(second.connect());
    EXPECT_EQ(second.readPosition(), 9000);
    EXPECT_EQ(controller.sent(), (std::vector<ModbusFrame>{kReadPosition, kReadPosition}));
}

namespace {

// Opens `path` as an ordinary user in a child process: 0, or the errno of the failed open.
int openAsOrdinaryUser(const std::string& path)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls in the child of a threaded process.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(255);
        }
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : (errno & 0x7F));
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

TEST(Connect, TerminalHeldExclusivelyUntilDisconnected)
{
    // The lock between our own clients binds root as well; TIOCEXCL keeps out other
    // programs, and must be lifted again on closing, or the port stays busy for them.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to try the port as another user";
    }
    ScriptedController controller;
    ASSERT_EQ(::chmod(controller.slavePath().c_str(), 0666), 0);
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    EXPECT_EQ(openAsOrdinaryUser(controller.slavePath()), EBUSY);
    servo.disconnect();
    EXPECT_EQ(openAsOrdinaryUser(controller.slavePath()), 0);
}

TEST(Connect, ReconnectAfterDisconnect)
{
    ScriptedController controller({Answer::bytes(kPosition9000), Answer::bytes(kPosition9000)});
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    EXPECT_EQ(servo.readPosition(), 9000);
    servo.disconnect();
    servo.disconnect();
    EXPECT_EQ(messageOf([&] { servo.readPosition(); }), clientError("Not connected"));
    ASSERT_TRUE(servo.connect());
    EXPECT_EQ(servo.readPosition(), 9000);
}

// ---------------------------------------------------------------------------------------------
// Reads through a real port

TEST(ReadTiming, SilenceEndsAfterTotalTimeoutWithoutSpinning)
{
    // 10 ms x 256 + 500 ms.
    ScriptedController controller;
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, 0.5);
    ASSERT_TRUE(servo.connect());
    const double cpuBefore = threadCpuSeconds();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(messageOf([&] { servo.readPosition(); }), clientError("Read timeout (no data)"));
    const double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 3.05);
    EXPECT_LT(elapsed, 4.5);
    EXPECT_LT(threadCpuSeconds() - cpuBefore, 0.2) << "a silent read must sleep, not spin";
}

TEST(ReadTiming, HugeTimeoutBaseWaitsInsteadOfWrapping)
{
    // Beyond 32-bit milliseconds the base counts as 2^32 - 1 ms, about 49 days; wrapped, 4294968 s
    // would be 704 ms, and inf or 1e20 (a conversion without a defined result) 0 ms. Length framing
    // leaves the first read 20 ms + the base, so a reply after 1 s is in time only for the kept base.
    for (const double base : {4294968.0, 1e20, std::numeric_limits<double>::infinity()}) {
        ScriptedController controller({Answer::bytes(kPosition9000, Ms(1000))});
        Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, base);
        servo.setLengthFraming(true);
        ASSERT_TRUE(servo.connect());
        const Clock::time_point start = Clock::now();
        std::int32_t position = 0;
        EXPECT_EQ(messageOf([&] { position = servo.readPosition(); }), "(no error)") << base;
        EXPECT_EQ(position, 9000) << base;
        EXPECT_GE(secondsSince(start), 0.9) << base;
    }
}

TEST(ReadTiming, StaleBytesAreDiscardedBeforeARequest)
{
    ScriptedController controller({Answer::bytes(kPosition9000)});
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    controller.inject({0x01, 0x03, 0x04, 0xDE, 0xAD});
    std::this_thread::sleep_for(Ms(100));
    EXPECT_EQ(servo.readPosition(), 9000);
}

TEST(RawLine, CookedLineIsMadeRawAndEveryBytePassesUnchanged)
{
    // Bytes a terminal would treat specially: CR, NL, XON/XOFF, interrupt, quit, end of file,
    // erase, kill, literal-next, discard.
    const RegisterValues values{0x0D0A, 0x1113, 0x031C, 0x047F, 0x1516, 0x0F00, 0xFF0A};
    ModbusFrame readReply{0x01, 0x03, 0x0E};
    for (std::uint16_t v : values) {
        readReply.push_back(static_cast<std::uint8_t>(v >> 8));
        readReply.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    ScriptedController controller({Answer::bytes(withCrc({0x01, 0x10, 0x0A, 0x0D, 0x00, 0x07})),
                                   Answer::bytes(withCrc(readReply))});
    controller.cookLine();
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    servo.writeMultipleRegisters(0x0A0D, values);
    EXPECT_EQ(servo.readHoldingRegisters(0x0A0D, 7), values);
    const std::vector<ModbusFrame> sent = controller.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], zentravo::rtu::buildWriteMultipleRegisters(1, 0x0A0D, values));
    EXPECT_EQ(sent[1], zentravo::rtu::buildReadHoldingRegisters(1, 0x0A0D, 7));
}

// ---------------------------------------------------------------------------------------------
// The default sink is the console: progress and live data on standard output (a connect
// failure's line on standard error: Connect.MissingPathNamesThePortAndErrno)

TEST(DefaultSink, TriggerAndMonitorLinesOnStandardOutput)
{
    ScriptedController controller({Answer::bytes(kMoveAck), Answer::bytes(kPosition9000),
                                   Answer::bytes(withCrc({0x01, 0x03, 0x02, 0x00, 0x32})),
                                   Answer::bytes(withCrc({0x01, 0x03, 0x02, 0x00, 0x0C}))});
    Capture out(std::cout);
    Capture err(std::cerr);
    {
        Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
        ASSERT_TRUE(servo.connect());
        servo.moveTo(9000, 50, 25, 60, 60, true);
        // One poll, from the monitoring thread.
        servo.startMonitoring(3600);
        ASSERT_TRUE(controller.waitAnswered(4, Ms(5000)));
        servo.stopMonitoring();
    }
    EXPECT_EQ(out.text(),
              kLine9000 + "\n实时监控已启动。\n[实时数据] 位置:   9000, 速度:  50, 电流:  12\n实时监控已停止。\n");
    EXPECT_EQ(err.text(), "");
}

// The demo's error path in one process: a motion fails while the monitor runs, and the client is
// destroyed while the exception leaves the scope. The monitor must be stopped and joined first,
// within the time of the poll in flight and its interval.
TEST(DefaultSink, DestroyedWhileMonitoringAfterAFailedMotion)
{
    ScriptedController controller;
    Capture out(std::cout);
    std::string error;
    try {
        Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, 0.0);
        ASSERT_TRUE(servo.connect());
        servo.startMonitoring(0.05);
        servo.moveTo(9000, 50, 25, 60, 60, true);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, clientError("Read timeout (no data)"));
    EXPECT_EQ(out.count("实时监控已启动。"), 1u);
    EXPECT_EQ(out.count("实时监控已停止。"), 1u) << out.text();
    EXPECT_EQ(out.text().find("已触发运动到位置"), std::string::npos);
    // The motion went out before the client was destroyed; then nothing more: no thread is left.
    std::this_thread::sleep_for(Ms(100));
    const std::vector<ModbusFrame> sent = controller.sent();
    const ModbusFrame motion = zentravo::rtu::buildWriteMultipleRegisters(1, 0x0102, {0, 9000, 50, 25, 60, 60, 1});
    EXPECT_NE(std::find(sent.begin(), sent.end(), motion), sent.end());
    std::this_thread::sleep_for(Ms(400));
    EXPECT_EQ(controller.sent().size(), sent.size());
}
