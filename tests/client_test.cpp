// The client against a scripted controller on a pseudo-terminal: connecting, each transaction's
// failures, the read's timing, hang-ups, the register operations.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>

#include "Zentravo_p_rtu_Servo.h"
#include "pty_controller.h"
#include "serial/posix_device_path.h"

namespace {

using zt::Answer;
using zt::clientError;
using zt::Clock;
using zt::errorOf;
using zt::Ms;
using zt::ScriptedController;
using zt::StreamCapture;
using zt::withCrc;

// A small timeout base keeps silent reads short: 10 ms x 256 + 200 ms.
constexpr double kTimeout = 0.2;
constexpr Ms kWait(5000);

const ModbusFrame kReadPosition{0x01, 0x03, 0x04, 0x18, 0x00, 0x02, 0x45, 0x3C};
const ModbusFrame kPosition9000{0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1D};
const ModbusFrame kSpeed50{0x01, 0x03, 0x02, 0x00, 0x32, 0x39, 0x91};
const ModbusFrame kMove9000{0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x23, 0x28, 0x00,
                            0x32, 0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x01, 0x09, 0x59};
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

std::vector<ModbusFrame> requestBytes(const ScriptedController& controller)
{
    std::vector<ModbusFrame> frames;
    for (const zt::Request& request : controller.requests()) {
        frames.push_back(request.bytes);
    }
    return frames;
}

// A path under a directory that does not exist.
const std::string kMissingPath = "/tmp/zentravo-tests-no-such-dir/ttyMISSING";

}  // namespace

// ---------------------------------------------------------------------------------------------
// connect and disconnect

TEST(Connect, ClientWithoutConnectTouchesNothing)
{
    ScriptedController controller({Answer::bytes(kPosition9000)});
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    Zentravo_p_rtu_Servo holder(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(holder.connect());
    { Zentravo_p_rtu_Servo idle(controller.slavePath(), 1, 115200, kTimeout); }
    EXPECT_EQ(holder.readPosition(), 9000);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(requestBytes(controller), std::vector<ModbusFrame>{kReadPosition});
}

TEST(Connect, MissingPathNamesThePortAndErrno)
{
    StreamCapture err(std::cerr);
    Zentravo_p_rtu_Servo servo(kMissingPath, 1, 115200, kTimeout);
    EXPECT_FALSE(servo.connect());
    EXPECT_EQ(err.text(), "Error opening serial port: " + kMissingPath + " (Error: 2)\n");
    servo.disconnect();
    EXPECT_EQ(errorOf([&] { servo.readPosition(); }), clientError("Not connected"));
}

TEST(Connect, ComNameIsReportedAsPassed)
{
    // COM999 is /dev/ttyS998, which no machine has.
    StreamCapture err(std::cerr);
    Zentravo_p_rtu_Servo servo("COM999", 1, 115200, kTimeout);
    EXPECT_FALSE(servo.connect());
    EXPECT_EQ(err.text(), "Error opening serial port: COM999 (Error: 2)\n");
}

// The README's table of port names on Linux, with the names at its edges.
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
    StreamCapture err(std::cerr);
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
        StreamCapture err(std::cerr);
        Zentravo_p_rtu_Servo first(path, 1, 115200, kTimeout);
        EXPECT_FALSE(first.connect());
        // The failed open was closed: a second client fails the same way, not at the open.
        Zentravo_p_rtu_Servo second(path, 1, 115200, kTimeout);
        EXPECT_FALSE(second.connect());
        EXPECT_EQ(err.text(), "Error getting serial state\nError getting serial state\n");
        EXPECT_EQ(errorOf([&] { first.readPosition(); }), clientError("Not connected"));
    }
    ::unlink(path);
}

TEST(Connect, SpeedTheSystemCannotSet)
{
    ScriptedController controller({Answer::bytes(kPosition9000)});
    StreamCapture err(std::cerr);
    Zentravo_p_rtu_Servo odd(controller.slavePath(), 1, 12345, kTimeout);
    EXPECT_FALSE(odd.connect());
    EXPECT_EQ(err.text(), "Error setting serial state\n");
    EXPECT_EQ(errorOf([&] { odd.readPosition(); }), clientError("Not connected"));
    // The failed client let go of the port.
    Zentravo_p_rtu_Servo good(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(good.connect());
    EXPECT_EQ(good.readPosition(), 9000);
}

TEST(Connect, ExclusiveUntilDisconnected)
{
    ScriptedController controller({Answer::bytes(kPosition9000), Answer::bytes(kPosition9000)});
    StreamCapture err(std::cerr);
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
    EXPECT_EQ(requestBytes(controller), (std::vector<ModbusFrame>{kReadPosition, kReadPosition}));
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
    EXPECT_EQ(errorOf([&] { servo.readPosition(); }), clientError("Not connected"));
    ASSERT_TRUE(servo.connect());
    EXPECT_EQ(servo.readPosition(), 9000);
}

TEST(Connect, SecondConnectKeepsThePortOpen)
{
    ScriptedController controller({Answer::bytes(kPosition9000)});
    StreamCapture err(std::cerr);
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    EXPECT_TRUE(servo.connect());
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(servo.readPosition(), 9000);
}

TEST(NotConnected, EveryTransactionRefusesAndMoveToPrintsNothing)
{
    StreamCapture out(std::cout);
    Zentravo_p_rtu_Servo servo(kMissingPath, 1, 115200, kTimeout);
    EXPECT_EQ(errorOf([&] { servo.readHoldingRegisters(0x0418, 2); }), clientError("Not connected"));
    EXPECT_EQ(errorOf([&] { servo.writeSingleRegister(0x0108, 1); }), clientError("Not connected"));
    EXPECT_EQ(errorOf([&] { servo.writeMultipleRegisters(0x0102, {1, 2}); }), clientError("Not connected"));
    EXPECT_EQ(errorOf([&] { servo.moveTo(9000, 50, 25, 60, 60, true); }), clientError("Not connected"));
    EXPECT_EQ(out.text(), "");
}

// ---------------------------------------------------------------------------------------------
// Failures of a transaction, each with what triggers it

enum class Operation { readPosition, moveTo };

struct FailureCase {
    const char* name;
    Operation operation;
    Answer answer;
    std::string detail;
};

class TransactionFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TransactionFailure, Detail)
{
    const FailureCase& c = GetParam();
    ScriptedController controller({c.answer});
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    StreamCapture out(std::cout);
    if (c.operation == Operation::readPosition) {
        EXPECT_EQ(errorOf([&] { servo.readPosition(); }), clientError(c.detail));
        EXPECT_EQ(requestBytes(controller), std::vector<ModbusFrame>{kReadPosition});
    } else {
        EXPECT_EQ(errorOf([&] { servo.moveTo(9000, 50, 25, 60, 60, true); }), clientError(c.detail));
        EXPECT_EQ(requestBytes(controller), std::vector<ModbusFrame>{kMove9000});
    }
    EXPECT_EQ(out.text(), "") << "a failed moveTo prints no trigger line";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransactionFailure,
    ::testing::Values(
        FailureCase{"ReadSilence", Operation::readPosition, Answer::silence(), "Read timeout (no data)"},
        FailureCase{"ReadOneByte", Operation::readPosition, Answer::bytes({0x01}), "Response too short"},
        FailureCase{"ReadBadCrc", Operation::readPosition,
                    Answer::bytes({0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1E}), "CRC Error"},
        FailureCase{"ReadShortReply", Operation::readPosition, Answer::bytes(withCrc({0x01, 0x03, 0x02, 0x23, 0x28})),
                    "Response data length mismatch"},
        FailureCase{"ReadOneByteShort", Operation::readPosition,
                    Answer::bytes(withCrc({0x01, 0x03, 0x04, 0x00, 0x00, 0x23})), "Response data length mismatch"},
        FailureCase{"ReadException", Operation::readPosition, Answer::bytes({0x01, 0x83, 0x02, 0xC0, 0xF1}),
                    "Response data length mismatch"},
        FailureCase{"ReadWrongFunction", Operation::readPosition,
                    Answer::bytes(withCrc({0x01, 0x04, 0x04, 0x00, 0x00, 0x23, 0x28})), "Response function code mismatch"},
        FailureCase{"ReadOtherSlave", Operation::readPosition,
                    Answer::bytes(withCrc({0x02, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28})), "Response slave address mismatch"},
        FailureCase{"WriteOneByte", Operation::moveTo, Answer::bytes({0x01}), "Response too short"},
        FailureCase{"WriteBadCrc", Operation::moveTo, Answer::bytes({0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0xF7, 0x21}),
                    "CRC Error"},
        FailureCase{"WriteException", Operation::moveTo, Answer::bytes(withCrc({0x01, 0x90, 0x02})),
                    "Modbus exception (code 2)"},
        FailureCase{"WriteOtherSlave", Operation::moveTo, Answer::bytes(withCrc({0x02, 0x10, 0x01, 0x02, 0x00, 0x07})),
                    "Response slave address mismatch"},
        FailureCase{"ReadTrailingBytes", Operation::readPosition,
                    Answer::bytes(withCrc({0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0x00, 0x00})),
                    "Response data length mismatch"},
        FailureCase{"WriteAnsweredByARead", Operation::moveTo, Answer::bytes(kPosition9000),
                    "Response data length mismatch"},
        FailureCase{"WriteEchoOfOtherQuantity", Operation::moveTo,
                    Answer::bytes(withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x02})), "Response echo mismatch"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

TEST(TransactionFailure, PortStaysUsableAfterAnError)
{
    ScriptedController controller({Answer::bytes({0x01}), Answer::bytes(kPosition9000)});
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    EXPECT_EQ(errorOf([&] { servo.readPosition(); }), clientError("Response too short"));
    EXPECT_EQ(servo.readPosition(), 9000);
}

TEST(AcceptedReply, OnlyTheAnswerToItsOwnRequest)
{
    auto registers = std::make_shared<zt::RegisterDevice>();
    registers->set(0x0419, 9000);
    ScriptedController controller(
        {
            // Extra bytes after the registers and a wrong byte-count field.
            Answer::bytes(withCrc({0x01, 0x03, 0x07, 0x00, 0x00, 0x23, 0x28, 0xAA, 0xBB})),
            // The answer to a read, with a sound CRC, is not the answer to a write.
            Answer::bytes({0x01, 0x03, 0x02, 0x00, 0x32, 0x39, 0x91}),
        },
        [registers](const ModbusFrame& request) { return registers->answer(request); });
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    StreamCapture out(std::cout);
    EXPECT_EQ(errorOf([&] { servo.readPosition(); }), clientError("Response data length mismatch"));
    EXPECT_EQ(errorOf([&] { servo.moveTo(9000, 50, 25, 60, 60, true); }), clientError("Response data length mismatch"));
    EXPECT_EQ(out.text(), "") << "a refused acknowledgement prints no trigger line";
    EXPECT_EQ(servo.readPosition(), 9000);
    servo.moveTo(9000, 50, 25, 60, 60, true);
    EXPECT_EQ(out.text(), kLine9000 + "\n");
}

// ---------------------------------------------------------------------------------------------
// After a failed reply, a late answer is waited out and discarded

// The give-up time of a read with kTimeout: 10 ms x 256 + 200 ms.
constexpr Ms kGiveUp(2760);

TEST(LateReply, IsDiscardedNotTakenByTheNextTransaction)
{
    // The speed comes 30 ms after the read gave up; the current, 100 ms after its own request.
    // Taken as the current's answer, the late speed reply would pass every check.
    ScriptedController controller({Answer::bytes(kSpeed50, kGiveUp + Ms(30)),
                                   Answer::bytes(withCrc({0x01, 0x03, 0x02, 0x00, 0x0C}), Ms(100))});
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    EXPECT_EQ(errorOf([&] { servo.readSpeed(); }), clientError("Read timeout (no data)"));
    const Clock::time_point failed = Clock::now();
    EXPECT_EQ(servo.readCurrent(), 12);
    const std::vector<zt::Request> requests = controller.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The next request waits the timeout base after the failure, then 50 ms of quiet.
    EXPECT_GE(requests[1].at - failed, Ms(200));
    ASSERT_EQ(controller.chunkTimes(0).size(), 1u);
    EXPECT_GE(requests[1].at - controller.chunkTimes(0)[0], Ms(50)) << "sent only once the line fell quiet";
}

TEST(LateReply, AWriteIsNotAcknowledgedByAnotherAnswer)
{
    // The position read's answer comes late; the motion command after it is lost (no answer).
    ScriptedController controller({Answer::bytes(kPosition9000, kGiveUp + Ms(30)), Answer::silence()});
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    StreamCapture out(std::cout);
    EXPECT_EQ(errorOf([&] { servo.readPosition(); }), clientError("Read timeout (no data)"));
    EXPECT_EQ(errorOf([&] { servo.moveTo(9000, 50, 25, 60, 60, true); }), clientError("Read timeout (no data)"));
    EXPECT_EQ(out.text(), "") << "no trigger line for an unacknowledged motion";
}

TEST(LateReply, NoWaitAfterASuccessOrAModbusException)
{
    auto registers = std::make_shared<zt::RegisterDevice>();
    registers->set(0x041A, 50);
    ScriptedController controller({Answer::bytes(kPosition9000), Answer::bytes(withCrc({0x01, 0x83, 0x02}))},
                                  [registers](const ModbusFrame& request) { return registers->answer(request); });
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    EXPECT_EQ(servo.readPosition(), 9000);
    EXPECT_EQ(errorOf([&] { servo.readSpeed(); }), clientError("Response data length mismatch"));
    const Clock::time_point failed = Clock::now();
    EXPECT_EQ(servo.readSpeed(), 50);
    const std::vector<zt::Request> requests = controller.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The exception is a whole answer: nothing is in doubt, so no timeout base is waited.
    EXPECT_LT(requests[2].at - failed, Ms(150));
}

// ---------------------------------------------------------------------------------------------
// How a read finds the end of a reply

TEST(ReadTiming, ReplySplitBy20msIsOneFrame)
{
    // The gap must stay well under the 50 ms that ends a reply; a run whose scheduled gap came
    // out longer on a loaded machine proves nothing and is repeated.
    for (int attempt = 0; attempt < 5; ++attempt) {
        ScriptedController controller({Answer::split({0x01, 0x03, 0x04, 0x00}, Ms(20), {0x00, 0x23, 0x28, 0xE3, 0x1D})});
        Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
        ASSERT_TRUE(servo.connect());
        std::int32_t position = 0;
        const std::string outcome = errorOf([&] { position = servo.readPosition(); });
        const std::vector<Clock::time_point> times = controller.chunkTimes(0);
        ASSERT_EQ(times.size(), 2u);
        if (times[1] - times[0] > Ms(40)) {
            continue;
        }
        EXPECT_EQ(outcome, "(no error)");
        EXPECT_EQ(position, 9000);
        return;
    }
    FAIL() << "no attempt produced a gap under 40 ms";
}

TEST(ReadTiming, ReplySplitBy120msIsTwoFrames)
{
    ScriptedController controller({Answer::split({0x01, 0x03, 0x04, 0x00}, Ms(120), {0x00, 0x23, 0x28, 0xE3, 0x1D}),
                                   Answer::bytes(kPosition9000)});
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(errorOf([&] { servo.readPosition(); }), clientError("CRC Error"));
    EXPECT_LT(secondsSince(start), 1.5) << "the read must end at the gap, long before its total timeout";
    // The late rest of the first reply is discarded before the next request.
    ASSERT_TRUE(controller.waitAnswered(1, kWait));
    EXPECT_EQ(servo.readPosition(), 9000);
}

TEST(ReadTiming, SilenceEndsAfterTotalTimeoutWithoutSpinning)
{
    // 10 ms x 256 + 500 ms.
    ScriptedController controller;
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, 0.5);
    ASSERT_TRUE(servo.connect());
    const double cpuBefore = threadCpuSeconds();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(errorOf([&] { servo.readPosition(); }), clientError("Read timeout (no data)"));
    const double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 3.05);
    EXPECT_LT(elapsed, 4.5);
    EXPECT_LT(threadCpuSeconds() - cpuBefore, 0.2) << "a silent read must sleep, not spin";
}

TEST(ReadTiming, TimeoutBaseOutsideTheRecordIsClamped)
{
    // A negative base must count as 0 ms (10 ms x 256 in all), not wrap to weeks.
    for (const double base : {-1.0, std::nan("")}) {
        ScriptedController controller;
        Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, base);
        ASSERT_TRUE(servo.connect());
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(errorOf([&] { servo.readPosition(); }), clientError("Read timeout (no data)")) << base;
        const double elapsed = secondsSince(start);
        EXPECT_GE(elapsed, 2.5) << base;
        EXPECT_LT(elapsed, 4.0) << base;
    }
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
        EXPECT_EQ(errorOf([&] { position = servo.readPosition(); }), "(no error)") << base;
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
    const std::vector<ModbusFrame> sent = requestBytes(controller);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], zentravo::rtu::buildWriteMultipleRegisters(1, 0x0A0D, values));
    EXPECT_EQ(sent[1], zentravo::rtu::buildReadHoldingRegisters(1, 0x0A0D, 7));
}

// ---------------------------------------------------------------------------------------------
// A hang-up during a read fails at once

struct HangUpCase {
    const char* name;
    ModbusFrame sentFirst;
};

class HangUp : public ::testing::TestWithParam<HangUpCase> {};

TEST_P(HangUp, ReadFailsAtOnce)
{
    ScriptedController controller({Answer::hangUpAfter(GetParam().sentFirst)});
    // A long timeout base: a read that waited for its deadline would take 4.56 s.
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, 2.0);
    ASSERT_TRUE(servo.connect());
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(errorOf([&] { servo.readPosition(); }), clientError("Read failed"));
    EXPECT_LT(secondsSince(start), 1.0);
    // The line is gone: the next transaction fails at once too. The write is refused, unless
    // the kernel has not finished hanging up the terminal, which then takes the request and the
    // read fails.
    const Clock::time_point again = Clock::now();
    const std::string next = errorOf([&] { servo.readPosition(); });
    EXPECT_TRUE(next == clientError("Write failed") || next == clientError("Read failed")) << next;
    EXPECT_LT(secondsSince(again), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HangUp,
                         ::testing::Values(HangUpCase{"BeforeAnyByte", {}},
                                           HangUpCase{"AfterPartOfTheReply", {0x01, 0x03, 0x04}}),
                         [](const ::testing::TestParamInfo<HangUpCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------------------------
// Register operations

struct MoveCase {
    const char* name;
    std::int32_t position;
    int speed;
    bool trigger;
    ModbusFrame frame;
    std::string line;  // empty: nothing printed
};

class MoveTo : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveTo, WordsAndLine)
{
    const MoveCase& c = GetParam();
    ScriptedController controller({Answer::bytes(kMoveAck)});
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    StreamCapture out(std::cout);
    servo.moveTo(c.position, c.speed, 25, 60, 60, c.trigger);
    EXPECT_EQ(requestBytes(controller), std::vector<ModbusFrame>{c.frame});
    EXPECT_EQ(out.text(), c.line.empty() ? "" : c.line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoveTo,
    ::testing::Values(
        MoveCase{"To9000", 9000, 50, true, kMove9000, kLine9000},
        MoveCase{"To0", 0, 50, true,
                 {0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32,
                  0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x01, 0x0D, 0x42},
                 "已触发运动到位置 0，速度 50%，力 25%"},
        MoveCase{"NoTrigger", 9000, 50, false,
                 {0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x23, 0x28, 0x00, 0x32,
                  0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x00, 0xC8, 0x99},
                 ""},
        MoveCase{"Negative", -100, 50, true,
                 {0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0xFF, 0xFF, 0xFF, 0x9C, 0x00, 0x32,
                  0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x01, 0x33, 0x04},
                 "已触发运动到位置 -100，速度 50%，力 25%"},
        // A negative value goes as its 16-bit two's complement and the line names it as passed.
        MoveCase{"NegativeSpeed", 9000, -5, true,
                 withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x23, 0x28, 0xFF, 0xFB,
                          0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x01}),
                 "已触发运动到位置 9000，速度 -5%，力 25%"},
        MoveCase{"WidestSpeed", 9000, 65535, true,
                 withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x23, 0x28, 0xFF, 0xFF,
                          0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x01}),
                 "已触发运动到位置 9000，速度 65535%，力 25%"}),
    [](const ::testing::TestParamInfo<MoveCase>& param) { return std::string(param.param.name); });

TEST(Setters, FramesAndSilence)
{
    auto registers = std::make_shared<zt::RegisterDevice>();
    ScriptedController controller({}, [registers](const ModbusFrame& request) { return registers->answer(request); });
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    StreamCapture out(std::cout);
    servo.setTargetPosition(-100);
    servo.setSpeed(-1);
    servo.setForce(25);
    servo.setMotionParamA(60);
    servo.setMotionParamB(0xFFFF);
    servo.triggerMotion();
    EXPECT_EQ(requestBytes(controller),
              (std::vector<ModbusFrame>{
                  withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x02, 0x04, 0xFF, 0xFF, 0xFF, 0x9C}),
                  withCrc({0x01, 0x06, 0x01, 0x04, 0xFF, 0xFF}),
                  withCrc({0x01, 0x06, 0x01, 0x05, 0x00, 0x19}),
                  withCrc({0x01, 0x06, 0x01, 0x06, 0x00, 0x3C}),
                  withCrc({0x01, 0x06, 0x01, 0x07, 0xFF, 0xFF}),
                  {0x01, 0x06, 0x01, 0x08, 0x00, 0x01, 0xC8, 0x34},
              }));
    EXPECT_EQ(out.text(), "");
}

// Arguments that the wire cannot carry as given are refused before anything is sent.
struct RefusedCase {
    const char* name;
    std::function<void(Zentravo_p_rtu_Servo&)> call;
    std::string detail;
};

class RefusedArgument : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedArgument, NothingOnTheWire)
{
    auto registers = std::make_shared<zt::RegisterDevice>();
    ScriptedController controller({}, [registers](const ModbusFrame& request) { return registers->answer(request); });
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    StreamCapture out(std::cout);
    EXPECT_EQ(errorOf([&] { GetParam().call(servo); }), clientError(GetParam().detail));
    EXPECT_EQ(out.text(), "");
    // The next request is the first the controller sees, and is answered at once: a refusal
    // leaves nothing to wait out.
    registers->set(0x041A, 7);
    EXPECT_EQ(servo.readSpeed(), 7);
    EXPECT_EQ(requestBytes(controller), std::vector<ModbusFrame>{zentravo::rtu::buildReadHoldingRegisters(1, 0x041A, 1)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedArgument,
    ::testing::Values(
        RefusedCase{"MoveForceTooLarge", [](Zentravo_p_rtu_Servo& s) { s.moveTo(70000, -5, 65537, 60, 60, true); },
                    "Value out of range: force 65537 (-32768 to 65535)"},
        RefusedCase{"MoveSpeedTooSmall", [](Zentravo_p_rtu_Servo& s) { s.moveTo(0, -32769, 25, 60, 60, true); },
                    "Value out of range: speed -32769 (-32768 to 65535)"},
        RefusedCase{"MoveParamA", [](Zentravo_p_rtu_Servo& s) { s.moveTo(0, 50, 25, 65536, 60, false); },
                    "Value out of range: paramA 65536 (-32768 to 65535)"},
        RefusedCase{"MoveParamB", [](Zentravo_p_rtu_Servo& s) { s.moveTo(0, 50, 25, 60, -40000, false); },
                    "Value out of range: paramB -40000 (-32768 to 65535)"},
        RefusedCase{"SetSpeed", [](Zentravo_p_rtu_Servo& s) { s.setSpeed(65536); },
                    "Value out of range: speed 65536 (-32768 to 65535)"},
        RefusedCase{"SetForce", [](Zentravo_p_rtu_Servo& s) { s.setForce(-32769); },
                    "Value out of range: force -32769 (-32768 to 65535)"},
        RefusedCase{"SetParamA", [](Zentravo_p_rtu_Servo& s) { s.setMotionParamA(0x12345); },
                    "Value out of range: paramA 74565 (-32768 to 65535)"},
        RefusedCase{"SetParamB", [](Zentravo_p_rtu_Servo& s) { s.setMotionParamB(-2147483647 - 1); },
                    "Value out of range: paramB -2147483648 (-32768 to 65535)"},
        RefusedCase{"ReadNone", [](Zentravo_p_rtu_Servo& s) { s.readHoldingRegisters(0x0418, 0); },
                    "Read count out of range: 0 (1-125)"},
        RefusedCase{"ReadNegative", [](Zentravo_p_rtu_Servo& s) { s.readHoldingRegisters(0x0418, -1); },
                    "Read count out of range: -1 (1-125)"},
        RefusedCase{"ReadTooMany", [](Zentravo_p_rtu_Servo& s) { s.readHoldingRegisters(0x0000, 126); },
                    "Read count out of range: 126 (1-125)"},
        RefusedCase{"ReadWrappingCount", [](Zentravo_p_rtu_Servo& s) { s.readHoldingRegisters(0x0000, 65537); },
                    "Read count out of range: 65537 (1-125)"},
        RefusedCase{"WriteNone", [](Zentravo_p_rtu_Servo& s) { s.writeMultipleRegisters(0x0102, {}); },
                    "Write count out of range: 0 (1-123)"},
        RefusedCase{"WriteTooMany", [](Zentravo_p_rtu_Servo& s) { s.writeMultipleRegisters(0x0000, RegisterValues(124, 1)); },
                    "Write count out of range: 124 (1-123)"},
        RefusedCase{"WriteWrappingByteCount",
                    [](Zentravo_p_rtu_Servo& s) { s.writeMultipleRegisters(0x0000, RegisterValues(128, 1)); },
                    "Write count out of range: 128 (1-123)"}),
    [](const ::testing::TestParamInfo<RefusedCase>& param) { return std::string(param.param.name); });

TEST(RefusedArgument, BoundsAreAccepted)
{
    auto registers = std::make_shared<zt::RegisterDevice>();
    ScriptedController controller({}, [registers](const ModbusFrame& request) { return registers->answer(request); });
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    StreamCapture out(std::cout);
    servo.moveTo(0, -32768, 65535, -32768, 65535, false);
    servo.writeMultipleRegisters(0x0102, RegisterValues(123, 0));
    EXPECT_EQ(servo.readHoldingRegisters(0x0102, 125).size(), 125u);
    EXPECT_EQ(servo.readHoldingRegisters(0x0102, 1).size(), 1u);
    const std::vector<ModbusFrame> sent = requestBytes(controller);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00,
                                0xFF, 0xFF, 0x80, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(sent[1].size(), 9u + 246u);
    EXPECT_EQ(out.text(), "");
}

struct PositionCase {
    const char* name;
    std::uint8_t bytes[4];
    std::int32_t value;
};

class ReadPosition : public ::testing::TestWithParam<PositionCase> {};

TEST_P(ReadPosition, Signed32)
{
    const PositionCase& c = GetParam();
    ScriptedController controller(
        {Answer::bytes(withCrc({0x01, 0x03, 0x04, c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]}))});
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    EXPECT_EQ(servo.readPosition(), c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadPosition,
                         ::testing::Values(PositionCase{"Pos9000", {0x00, 0x00, 0x23, 0x28}, 9000},
                                           PositionCase{"Minus100", {0xFF, 0xFF, 0xFF, 0x9C}, -100},
                                           PositionCase{"HighWord", {0x00, 0x01, 0x00, 0x00}, 65536},
                                           PositionCase{"Largest", {0x7F, 0xFF, 0xFF, 0xFF}, 2147483647},
                                           PositionCase{"MostNegative", {0x80, 0x00, 0x00, 0x00}, -2147483647 - 1}),
                         [](const ::testing::TestParamInfo<PositionCase>& param) { return std::string(param.param.name); });

struct WordCase {
    const char* name;
    std::uint8_t high;
    std::uint8_t low;
    int value;
};

class ReadSpeedAndCurrent : public ::testing::TestWithParam<WordCase> {};

TEST_P(ReadSpeedAndCurrent, Signed16)
{
    const WordCase& c = GetParam();
    const Answer reply = Answer::bytes(withCrc({0x01, 0x03, 0x02, c.high, c.low}));
    ScriptedController controller({reply, reply, reply});
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    EXPECT_EQ(servo.readSpeed(), c.value);
    EXPECT_EQ(servo.readCurrent(), c.value);
    EXPECT_EQ(servo.readRegister(0x0200), (c.high << 8) | c.low) << "readRegister is unsigned";
    EXPECT_EQ(requestBytes(controller),
              (std::vector<ModbusFrame>{{0x01, 0x03, 0x04, 0x1A, 0x00, 0x01, 0xA4, 0xFD},
                                        {0x01, 0x03, 0x04, 0x1B, 0x00, 0x01, 0xF5, 0x3D},
                                        withCrc({0x01, 0x03, 0x02, 0x00, 0x00, 0x01})}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadSpeedAndCurrent,
                         ::testing::Values(WordCase{"Fifty", 0x00, 0x32, 50}, WordCase{"MinusTen", 0xFF, 0xF6, -10},
                                           WordCase{"Largest", 0x7F, 0xFF, 32767},
                                           WordCase{"MostNegative", 0x80, 0x00, -32768}),
                         [](const ::testing::TestParamInfo<WordCase>& param) { return std::string(param.param.name); });

TEST(SlaveAddress, LowByteIsSentAndExpected)
{
    ScriptedController controller({Answer::bytes(withCrc({0x07, 0x03, 0x04, 0x00, 0x00, 0x00, 0x05}))});
    Zentravo_p_rtu_Servo servo(controller.slavePath(), 0x107, 115200, kTimeout);
    ASSERT_TRUE(servo.connect());
    EXPECT_EQ(servo.readPosition(), 5);
    EXPECT_EQ(requestBytes(controller), std::vector<ModbusFrame>{withCrc({0x07, 0x03, 0x04, 0x18, 0x00, 0x02})});
}
