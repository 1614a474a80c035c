// The line settings on POSIX: the termios record built from them, what a read-back refuses, and
// both on a Linux pseudo-terminal, whose driver keeps the stop bits, drops parity and has no
// RS-485 mode.

#include <gtest/gtest.h>

#include <poll.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "serial/posix_line.h"
#include "serial/posix_line_record.h"
#include "zentravo/bus.h"
#include "zentravo/transports.h"

#include "pty.h"
#include "tcp_peer.h"

namespace {

using zentravo::Bus;
using zentravo::Errc;
using zentravo::LineSettings;
using zentravo::Parity;
using zentravo::StopBits;
using zentravo::serial::frameRefusal;
using zentravo::serial::makeLineRecord;
using zentravo::serial::otherParityFlags;
using zentravo::serial::Rs485Mode;
using zentravo::serial::rs485Refusal;

constexpr double kTimeout = 0.2;

LineSettings line(int baudRate, Parity parity, StopBits stopBits)
{
    LineSettings settings;
    settings.baudRate = baudRate;
    settings.parity = parity;
    settings.stopBits = stopBits;
    return settings;
}

// A record as another program may leave a line: 7 data bits, mark parity, odd, two stop bits,
// RTS/CTS, hang-up on close, parity errors ignored, cooked input and output with echo and
// XON/XOFF, reads that wait for 4 bytes.
termios usedRecord()
{
    termios tio{};
    tio.c_cflag = CS7 | PARENB | PARODD | CSTOPB | otherParityFlags() | CRTSCTS | HUPCL;
    tio.c_iflag = IGNPAR | INPCK | ISTRIP | ICRNL | IXON | IXOFF | BRKINT | PARMRK;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    tio.c_cc[VMIN] = 4;
    tio.c_cc[VTIME] = 5;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    return tio;
}

struct RecordCase {
    const char* name;
    Parity parity;
    StopBits stopBits;
    tcflag_t parityFlags;  // PARENB and PARODD as they must be
    bool twoStopBits;
    bool parityChecked;  // INPCK
};

class LineRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(LineRecord, HasTheFrameAskedForInRawModeAndKeepsTheRest)
{
    const RecordCase& c = GetParam();
    const termios found = usedRecord();
    termios record = found;
    ASSERT_TRUE(makeLineRecord(line(19200, c.parity, c.stopBits), record));

    EXPECT_EQ(record.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(record.c_cflag & (PARENB | PARODD), c.parityFlags);
    EXPECT_EQ((record.c_cflag & CSTOPB) != 0, c.twoStopBits);
    EXPECT_EQ(record.c_cflag & otherParityFlags(), 0u) << "mark or space parity left on";
    EXPECT_EQ((record.c_iflag & INPCK) != 0, c.parityChecked);
    EXPECT_EQ(record.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(::cfgetispeed(&record), static_cast<speed_t>(B19200));
    EXPECT_EQ(::cfgetospeed(&record), static_cast<speed_t>(B19200));

    // Raw: no byte is changed, dropped, marked or special, and a read returns what there is.
    EXPECT_EQ(record.c_iflag & (ISTRIP | ICRNL | IXON | IXOFF | BRKINT | PARMRK), 0u);
    EXPECT_EQ(record.c_oflag & OPOST, 0u);
    EXPECT_EQ(record.c_lflag & (ICANON | ECHO | ECHOE | ISIG | IEXTEN), 0u);
    EXPECT_EQ(record.c_cc[VMIN], 0);
    EXPECT_EQ(record.c_cc[VTIME], 0);

    // Not ours to change.
    EXPECT_EQ(record.c_cflag & (CRTSCTS | HUPCL), found.c_cflag & (CRTSCTS | HUPCL));
    EXPECT_EQ(record.c_iflag & IGNPAR, found.c_iflag & IGNPAR);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LineRecord,
    ::testing::Values(RecordCase{"8N1", Parity::none, StopBits::one, 0, false, false},
                      RecordCase{"8N2", Parity::none, StopBits::two, 0, true, false},
                      RecordCase{"8E1", Parity::even, StopBits::one, PARENB, false, true},
                      RecordCase{"8E2", Parity::even, StopBits::two, PARENB, true, true},
                      RecordCase{"8O1", Parity::odd, StopBits::one, PARENB | PARODD, false, true},
                      RecordCase{"8O2", Parity::odd, StopBits::two, PARENB | PARODD, true, true}),
    [](const ::testing::TestParamInfo<RecordCase>& param) { return std::string(param.param.name); });

TEST(LineRecordSpeed, ASpeedTermiosCannotNameLeavesTheRecordAsItWas)
{
    const termios found = usedRecord();
    termios record = found;
    EXPECT_FALSE(makeLineRecord(line(12345, Parity::even, StopBits::two), record));
    EXPECT_EQ(record.c_cflag, found.c_cflag);
    EXPECT_EQ(record.c_iflag, found.c_iflag);
    EXPECT_EQ(record.c_lflag, found.c_lflag);
    EXPECT_EQ(::cfgetospeed(&record), static_cast<speed_t>(B9600));
}

struct RefusalCase {
    const char* name;
    Parity parity;
    StopBits stopBits;
    tcflag_t readBack;  // the frame bits of c_cflag the line reads back
    bool pseudoTerminal;
    const char* detail;
};

class FrameReadBack : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FrameReadBack, SaysWhatTheLineDidNotKeep)
{
    const RefusalCase& c = GetParam();
    termios applied{};
    applied.c_cflag = c.readBack | CREAD | CLOCAL;
    EXPECT_EQ(frameRefusal(line(115200, c.parity, c.stopBits), applied, c.pseudoTerminal), c.detail);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReadBack,
    ::testing::Values(
        RefusalCase{"Kept8N1", Parity::none, StopBits::one, CS8, true, ""},
        RefusalCase{"Kept8E2", Parity::even, StopBits::two, CS8 | PARENB | CSTOPB, false, ""},
        RefusalCase{"Kept8O1", Parity::odd, StopBits::one, CS8 | PARENB | PARODD, false, ""},
        // PARODD without PARENB means nothing: a pseudo-terminal keeps it after an odd request.
        RefusalCase{"KeptNoneWithAStrayParodd", Parity::none, StopBits::one, CS8 | PARODD, true, ""},
        RefusalCase{"PseudoTerminalDropsEven", Parity::even, StopBits::one, CS8, true,
                    "the line cannot carry parity even: a pseudo-terminal has none"},
        RefusalCase{"PseudoTerminalDropsOddKeepingParodd", Parity::odd, StopBits::two, CS8 | PARODD | CSTOPB, true,
                    "the line cannot carry parity odd: a pseudo-terminal has none"},
        RefusalCase{"DriverDropsEven", Parity::even, StopBits::one, CS8, false,
                    "the driver did not keep parity even: it reads back none"},
        RefusalCase{"DriverTurnsOddToEven", Parity::odd, StopBits::one, CS8 | PARENB, false,
                    "the driver did not keep parity odd: it reads back even"},
        RefusalCase{"DriverKeepsParityOn", Parity::none, StopBits::one, CS8 | PARENB | PARODD, false,
                    "the driver did not keep parity none: it reads back odd"},
        RefusalCase{"DriverDropsTheSecondStopBit", Parity::even, StopBits::two, CS8 | PARENB, false,
                    "the driver did not keep two stop bits: it reads back one stop bit"},
        RefusalCase{"DriverAddsAStopBit", Parity::none, StopBits::one, CS8 | CSTOPB, false,
                    "the driver did not keep one stop bit: it reads back two stop bits"},
        RefusalCase{"DriverSevenDataBits", Parity::none, StopBits::one, CS7, false,
                    "the driver did not keep 8 data bits"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

Rs485Mode mode(bool enabled, bool rtsOnSend, std::uint32_t before, std::uint32_t after)
{
    Rs485Mode m;
    m.enabled = enabled;
    m.rtsOnSend = rtsOnSend;
    m.delayBeforeSendMs = before;
    m.delayAfterSendMs = after;
    return m;
}

TEST(Rs485ReadBack, SaysWhatTheDriverDidNotKeep)
{
    const Rs485Mode wanted = mode(true, true, 200, 3);
    EXPECT_EQ(rs485Refusal(wanted, wanted), "");
    // Linux clamps each delay to 100 ms.
    EXPECT_EQ(rs485Refusal(wanted, mode(true, true, 100, 3)),
              "RS-485 mode: the driver keeps the delays at 100 ms before and 3 ms after sending, not 200 and 3");
    EXPECT_EQ(rs485Refusal(wanted, mode(true, false, 200, 3)),
              "RS-485 mode: the driver did not keep it on with RTS high while sending");
    EXPECT_EQ(rs485Refusal(wanted, mode(false, true, 200, 3)),
              "RS-485 mode: the driver did not keep it on with RTS high while sending");
}

// The line's record as the master of `pty` sees it: a pseudo-terminal's termios is its slave's.
// The test keeps the slave open, so that the settings outlast each client.
termios settingsOf(const zt::Pty& pty)
{
    termios tio{};
    EXPECT_EQ(::tcgetattr(pty.master(), &tio), 0);
    return tio;
}

// Whether two records are the same line: flags, special characters and speeds.
bool sameLine(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
           ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

// The frame silence before a request and the simulator's paced bytes wait on it: never over
// before its time, whether that is past, now or ahead; armed, its descriptor turns readable at
// that time, and disarmed it does not.
TEST(DeadlineTimer, EndsAtItsTimeNeverBefore)
{
    using std::chrono::steady_clock;
    for (const auto offset : {std::chrono::microseconds(-1000), std::chrono::microseconds(0),
                              std::chrono::microseconds(300), std::chrono::microseconds(3000)}) {
        zentravo::serial::DeadlineTimer timer;
        steady_clock::time_point at = steady_clock::now() + offset;
        timer.sleepUntil(at);
        EXPECT_GE(steady_clock::now(), at) << offset.count() << " µs";
        if (timer.fd() < 0) {
            continue;  // a system without the timer: the sleep alone
        }
        at = steady_clock::now() + offset;
        ASSERT_TRUE(timer.arm(at));
        pollfd fds{timer.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&fds, 1, 5000), 1) << offset.count() << " µs";
        EXPECT_GE(steady_clock::now(), at) << offset.count() << " µs";
        timer.disarm();
        EXPECT_EQ(::poll(&fds, 1, 0), 0) << "a disarmed timer still readable, " << offset.count() << " µs";
    }
}

TEST(PseudoTerminalLine, TwoStopBitsReachTheLineAndTheClientConstructorPutsOneBack)
{
    zt::Pty pty;
    const auto bus = Bus::serial(pty.slavePath(), line(38400, Parity::none, StopBits::two), kTimeout);
    ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;
    termios seen = settingsOf(pty);
    EXPECT_NE(seen.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(seen.c_cflag & PARENB, 0u);
    EXPECT_EQ(seen.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(::cfgetospeed(&seen), static_cast<speed_t>(B38400));
    bus->disconnect();

    // A line left with two stop bits by another program: the client's own constructor is 8N1.
    termios twoStopBits = settingsOf(pty);
    twoStopBits.c_cflag |= CSTOPB;
    ASSERT_EQ(::tcsetattr(pty.master(), TCSANOW, &twoStopBits), 0);
    ASSERT_NE(settingsOf(pty).c_cflag & CSTOPB, 0u);
    Zentravo_p_rtu_Servo client(pty.slavePath(), 1, 115200, kTimeout);
    ASSERT_TRUE(client.connect());
    seen = settingsOf(pty);
    EXPECT_EQ(seen.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(seen.c_cflag & PARENB, 0u);
    EXPECT_EQ(::cfgetospeed(&seen), static_cast<speed_t>(B115200));
}

// A line another program had in use, cooked and at 9600: each client puts it back as it found
// it when it closes, however it was set meanwhile, a scan's speeds included.
TEST(PseudoTerminalLine, ClosingPutsBackTheSettingsTheLineHad)
{
    zt::Pty pty;
    const termios used = usedRecord();
    ASSERT_EQ(::tcsetattr(pty.master(), TCSANOW, &used), 0);
    const termios found = settingsOf(pty);
    {
        const auto bus = Bus::serial(pty.slavePath(), line(115200, Parity::none, StopBits::two), kTimeout);
        ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;
        ASSERT_FALSE(sameLine(settingsOf(pty), found)) << "the client did not set the line up";
        bus->disconnect();
        EXPECT_TRUE(sameLine(settingsOf(pty), found)) << "after disconnect()";
        ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;
    }
    EXPECT_TRUE(sameLine(settingsOf(pty), found)) << "after the bus was destroyed";
    {
        Zentravo_p_rtu_Servo client(pty.slavePath(), 1, 19200, kTimeout);
        ASSERT_TRUE(client.connect());
    }
    EXPECT_TRUE(sameLine(settingsOf(pty), found)) << "after the client was destroyed";
}

class PseudoTerminalParity : public ::testing::TestWithParam<Parity> {};

TEST_P(PseudoTerminalParity, FailsAtSetStateSayingThePseudoTerminalHasNone)
{
    zt::Pty pty;
    const std::string parity = GetParam() == Parity::even ? "even" : "odd";
    const auto bus = Bus::serial(pty.slavePath(), line(115200, GetParam(), StopBits::one), kTimeout);
    EXPECT_FALSE(bus->connect());
    EXPECT_FALSE(bus->isConnected());
    const zentravo::ConnectFailure failure = bus->lastConnectFailure();
    EXPECT_EQ(failure.code, Errc::setStateFailed);
    EXPECT_EQ(failure.message,
              "Error setting serial state (the line cannot carry parity " + parity + ": a pseudo-terminal has none)");
    // The driver did drop it: nothing silently went on as 8N1.
    EXPECT_EQ(settingsOf(pty).c_cflag & PARENB, 0u);

    // A client on the bus prints the same line. Its connect asks for nothing the line does not
    // already have but the parity (the first one changed the speed too), so tcsetattr itself
    // fails this time: the read-back must still say why. The failed connects let go of the port.
    std::vector<std::string> errors;
    Zentravo_p_rtu_Servo client(bus, 1);
    client.setOutput([&errors](zentravo::Channel channel, const std::string& text) {
        if (channel == zentravo::Channel::err) {
            errors.push_back(text);
        }
    });
    EXPECT_FALSE(client.connect());
    EXPECT_EQ(errors, std::vector<std::string>{failure.message});
    const auto plain = Bus::serial(pty.slavePath(), 115200, kTimeout);
    EXPECT_TRUE(plain->connect()) << plain->lastConnectFailure().message;
}

INSTANTIATE_TEST_SUITE_P(Parities, PseudoTerminalParity, ::testing::Values(Parity::even, Parity::odd),
                         [](const ::testing::TestParamInfo<Parity>& param) {
                             return std::string(param.param == Parity::even ? "Even" : "Odd");
                         });

TEST(PseudoTerminalLine, TheDetailOfAFailedSetupIsNotCarriedToTheNextFailure)
{
    auto pty = std::make_unique<zt::Pty>();
    const std::string path = pty->slavePath();
    const auto bus = Bus::serial(path, line(115200, Parity::even, StopBits::two), kTimeout);
    ASSERT_FALSE(bus->connect());
    ASSERT_EQ(bus->lastConnectFailure().code, Errc::setStateFailed);
    pty.reset();  // the device is gone
    EXPECT_FALSE(bus->connect());
    const zentravo::ConnectFailure failure = bus->lastConnectFailure();
    EXPECT_EQ(failure.code, Errc::openFailed);
    EXPECT_EQ(failure.message, "Error opening serial port: " + path + " (Error: " + std::to_string(failure.osError) + ")");
}

TEST(PseudoTerminalLine, Rs485FailsAtSetStateWithTheDriversError)
{
    zt::Pty pty;
    LineSettings settings = line(115200, Parity::none, StopBits::one);
    settings.rs485.enabled = true;
    settings.rs485.delayBeforeSendMs = 1;
    settings.rs485.delayAfterSendMs = 1;
    const auto bus = Bus::serial(pty.slavePath(), settings, kTimeout);
    EXPECT_FALSE(bus->connect());
    const zentravo::ConnectFailure failure = bus->lastConnectFailure();
    EXPECT_EQ(failure.code, Errc::setStateFailed);
    EXPECT_EQ(failure.message,
              "Error setting serial state (RS-485 mode: the driver has none, Error: " + std::to_string(ENOTTY) + ")");
    const auto plain = Bus::serial(pty.slavePath(), 115200, kTimeout);
    EXPECT_TRUE(plain->connect()) << plain->lastConnectFailure().message;
}

// Each way an open fails today, as the transport's own result: the step, the OS error and the
// detail, with the transport left closed.
TEST(TransportOpen, ReturnsTheStepTheOsErrorAndTheDetail)
{
    zt::Pty pty;
    std::uint16_t refusedPort = 0;
    {
        std::string why;
        const zt::PeerSocket closed = zt::PeerSocket::listenOnLoopback(false, 1, why);
        ASSERT_TRUE(closed.valid()) << why;
        refusedPort = closed.port();
    }  // nothing listens there now
    struct Case {
        const char* what;
        zentravo::Link link;
        Errc step;
        unsigned long osError;
        std::string detail;
    };
    Case cases[] = {
        {"no such port", zentravo::makeTransport("/dev/zentravo-no-such-port", {}, kTimeout), Errc::openFailed,
         ENOENT, ""},
        {"refused connect", zentravo::makeTransport("tcp://127.0.0.1:" + std::to_string(refusedPort), {}, 2.0),
         Errc::openFailed, zt::connectionRefusedError(), ""},
        {"bad tcp:// name", zentravo::makeTransport("tcp://gw", {}, kTimeout), Errc::openFailed, 0,
         "no port; expected tcp://HOST:PORT or tcp://[IPV6]:PORT"},
        {"parity on a pty", zentravo::makeTransport(pty.slavePath(), line(115200, Parity::even, StopBits::one), kTimeout),
         Errc::setStateFailed, 0, "the line cannot carry parity even: a pseudo-terminal has none"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const zentravo::OpenResult opened = c.link.transport->open();
        EXPECT_FALSE(opened.ok());
        EXPECT_EQ(opened.step, c.step);
        EXPECT_EQ(opened.osError, c.osError);
        EXPECT_EQ(opened.detail, c.detail);
        EXPECT_FALSE(c.link.transport->isOpen());
    }
    // The pty's failure did not keep the port: a plain open of it works, with nothing to say.
    const zentravo::OpenResult plain = zentravo::makeTransport(pty.slavePath(), {}, kTimeout).transport->open();
    EXPECT_TRUE(plain.ok());
    EXPECT_EQ(plain.osError, 0u);
    EXPECT_EQ(plain.detail, "");
}

}  // namespace
