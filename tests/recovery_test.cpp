// The recovery policy on the in-memory line: which failures are retried, which take the line,
// when a lost line is back, and how often a line that stays away is tried.

#include "zentravo/recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory_line.h"
#include "zentravo/error.h"

namespace {

using zentravo::Errc;
using zentravo::Error;
using zentravo::ErrorKind;
using zentravo::Recovery;
using zentravo::RecoveryOptions;

TEST(Recovery, EveryCodeHasTheKindThatDecidesItsRecovery)
{
    struct Case {
        Errc code;
        ErrorKind kind;
    };
    const Case cases[] = {
        {Errc::none, ErrorKind::none},
        {Errc::readFailed, ErrorKind::line},
        {Errc::writeFailed, ErrorKind::line},
        {Errc::setupFailed, ErrorKind::line},
        // A connection the peer closed: opened again as after a failed read.
        {Errc::notConnected, ErrorKind::line},
        {Errc::timeout, ErrorKind::reply},
        // Went out short, its line still there: asked again, as a reply that did not come.
        {Errc::writeIncomplete, ErrorKind::reply},
        {Errc::responseTooShort, ErrorKind::reply},
        {Errc::crc, ErrorKind::reply},
        {Errc::slaveMismatch, ErrorKind::reply},
        {Errc::lengthMismatch, ErrorKind::reply},
        {Errc::functionMismatch, ErrorKind::reply},
        {Errc::echoMismatch, ErrorKind::reply},
        {Errc::protocolMismatch, ErrorKind::reply},
        {Errc::modbusException, ErrorKind::device},
        {Errc::valueOutOfRange, ErrorKind::argument},
        {Errc::other, ErrorKind::argument},
        {Errc::openFailed, ErrorKind::connect},
        {Errc::getStateFailed, ErrorKind::connect},
        {Errc::setStateFailed, ErrorKind::connect},
        {Errc::setTimeoutsFailed, ErrorKind::connect},
        {Errc::cancelled, ErrorKind::cancelled},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zentravo::kindOf(c.code), c.kind) << zentravo::name(c.code);
        EXPECT_EQ(zentravo::lineFailure(Error(c.code, "detail")), c.kind == ErrorKind::line) << zentravo::name(c.code);
    }
    EXPECT_FALSE(zentravo::lineFailure(std::runtime_error("Zentravo_p_rtu_Servo Error: Read failed")));
}

// What the callbacks said, in order: "lost: WHAT" and "back".
struct Said {
    std::vector<std::string> lines;

    RecoveryOptions options(int retries = 0)
    {
        RecoveryOptions options;
        options.retries = retries;
        options.onLineLost = [this](const Error& failure) { lines.push_back(std::string("lost: ") + failure.what()); };
        options.onLineBack = [this] { lines.push_back("back"); };
        return options;
    }
};

TEST(Recovery, OnlyReplyFailuresAreRetriedAndTheLastSaysHowOften)
{
    struct Case {
        Errc code;
        int retries;
        bool stop;
        int attempts;
        const char* message;
    };
    const Case cases[] = {
        {Errc::timeout, 2, false, 3, "Zentravo_p_rtu_Servo Error: detail (after 2 retries)"},
        {Errc::crc, 1, false, 2, "Zentravo_p_rtu_Servo Error: detail (after 1 retry)"},
        {Errc::writeIncomplete, 1, false, 2, "Zentravo_p_rtu_Servo Error: detail (after 1 retry)"},
        {Errc::timeout, 0, false, 1, "Zentravo_p_rtu_Servo Error: detail"},
        // A stop request ends it at the failure in hand.
        {Errc::timeout, 3, true, 1, "Zentravo_p_rtu_Servo Error: detail"},
        // The same on every attempt, or a line that needs opening first.
        {Errc::modbusException, 2, false, 1, "Zentravo_p_rtu_Servo Error: detail"},
        {Errc::valueOutOfRange, 2, false, 1, "Zentravo_p_rtu_Servo Error: detail"},
        {Errc::readFailed, 2, false, 1, "Zentravo_p_rtu_Servo Error: detail"},
        {Errc::notConnected, 2, false, 1, "Zentravo_p_rtu_Servo Error: detail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zentravo::name(c.code));
        zt::Line line;
        ASSERT_TRUE(line.bus->connect());
        Said said;
        RecoveryOptions options = said.options(c.retries);
        options.stopRequested = [&c] { return c.stop; };
        Recovery recovery(*line.bus, options);
        int attempts = 0;
        const Error error = zt::errorOf([&] {
            recovery.run([&] {
                ++attempts;
                throw Error(c.code, "detail");
            });
        });
        EXPECT_EQ(error.code(), c.code);
        EXPECT_STREQ(error.what(), c.message);
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_TRUE(said.lines.empty());
    }
    // A failure that a retry cured is no failure.
    zt::Line line;
    ASSERT_TRUE(line.bus->connect());
    RecoveryOptions options;
    options.retries = 1;
    Recovery recovery(*line.bus, options);
    int attempts = 0;
    recovery.run([&] {
        if (++attempts == 1) {
            throw Error(Errc::timeout, "Read timeout (no data)");
        }
    });
    EXPECT_EQ(attempts, 2);
}

// After a lost line's port opened again, the line is back once something answered through it,
// and only then: a gateway that takes the connection while nothing behind it answers is not.
TEST(Recovery, LineIsBackOnceAReplyCameThrough)
{
    struct Case {
        const char* name;
        Errc code;  // of the first transaction after the reopen; none: it succeeded
        bool back;
    };
    const Case cases[] = {
        {"a reply", Errc::none, true},
        {"an exception reply", Errc::modbusException, true},
        {"a spoiled reply", Errc::crc, true},
        {"a reply cut short", Errc::responseTooShort, true},
        {"no reply", Errc::timeout, false},
        {"a request not sent whole", Errc::writeIncomplete, false},
        {"the connection closed again", Errc::notConnected, false},
        {"refused before sending", Errc::valueOutOfRange, false},
    };
    const std::string lost = "lost: Zentravo_p_rtu_Servo Error: Read failed";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zt::Line line;
        ASSERT_TRUE(line.bus->connect());
        Said said;
        RecoveryOptions options = said.options();
        // Time stands still but where the test moves it past the backoff.
        RecoveryOptions::Clock::time_point now{};
        options.clock = [&now] { return now; };
        Recovery recovery(*line.bus, options);
        ASSERT_TRUE(recovery.lose(Error(Errc::readFailed, "Read failed")));
        EXPECT_FALSE(line.bus->isConnected());
        EXPECT_TRUE(recovery.away());
        ASSERT_TRUE(recovery.reopen());
        EXPECT_TRUE(line.bus->isConnected());
        EXPECT_FALSE(recovery.away());
        try {
            recovery.run([&] {
                if (c.code != Errc::none) {
                    throw Error(c.code, "detail");
                }
            });
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(recovery.lose(error), c.code == Errc::notConnected);
        }
        const std::vector<std::string> expected =
            c.back ? std::vector<std::string>{lost, "back"} : std::vector<std::string>{lost};
        EXPECT_EQ(said.lines, expected);
        EXPECT_EQ(recovery.lost(), !c.back);
        // Whatever came before, the first answer brings it back, and it is said once.
        now += std::chrono::seconds(1);
        ASSERT_TRUE(recovery.reopen());
        recovery.run([] {});
        recovery.run([] {});
        EXPECT_EQ(said.lines, (std::vector<std::string>{lost, "back"}));
        EXPECT_FALSE(recovery.lost());
    }
}

// A line that stays away is tried at once, then with waits doubling from the first backoff up to
// the longest; once it is back, the next loss is tried at once again.
TEST(Recovery, ALineThatStaysAwayIsTriedWithABoundedBackoff)
{
    zt::Line line;
    ASSERT_TRUE(line.bus->connect());
    Said said;
    RecoveryOptions options = said.options();
    options.firstBackoff = std::chrono::milliseconds(50);
    options.maxBackoff = std::chrono::milliseconds(300);
    RecoveryOptions::Clock::time_point now{};
    options.clock = [&now] { return now; };
    Recovery recovery(*line.bus, options);
    line.memory->failOpen(Errc::openFailed, 2);
    const std::size_t opensBefore = line.memory->opens();
    ASSERT_TRUE(recovery.lose(Error(Errc::writeFailed, "Write failed")));

    // Milliseconds since the loss at which reopen() is called, and whether it tries the port.
    struct Step {
        int at;
        bool tries;
    };
    const Step steps[] = {
        {0, true},   {1, false},  {49, false},  {50, true},   {51, false},  {149, false}, {150, true},
        {349, false}, {350, true}, {649, false}, {650, true},  {949, false}, {950, true},
    };
    const RecoveryOptions::Clock::time_point lostAt = now;
    std::size_t tries = 0;
    for (const Step& step : steps) {
        now = lostAt + std::chrono::milliseconds(step.at);
        EXPECT_FALSE(recovery.reopen()) << step.at << " ms";
        tries += step.tries ? 1 : 0;
        EXPECT_EQ(line.memory->opens() - opensBefore, tries) << step.at << " ms";
        EXPECT_TRUE(recovery.away());
    }
    EXPECT_EQ(line.bus->lastConnectFailure().code, Errc::openFailed);

    line.memory->failOpen(Errc::none);
    now = lostAt + std::chrono::milliseconds(1250);
    ASSERT_TRUE(recovery.reopen());
    recovery.run([] {});
    EXPECT_EQ(said.lines, (std::vector<std::string>{"lost: Zentravo_p_rtu_Servo Error: Write failed", "back"}));

    line.memory->failOpen(Errc::openFailed, 2);
    ASSERT_TRUE(recovery.lose(Error(Errc::readFailed, "Read failed")));
    const std::size_t opensAtSecondLoss = line.memory->opens();
    EXPECT_FALSE(recovery.reopen());
    EXPECT_EQ(line.memory->opens(), opensAtSecondLoss + 1);
    now += std::chrono::milliseconds(50);
    EXPECT_FALSE(recovery.reopen());
    EXPECT_EQ(line.memory->opens(), opensAtSecondLoss + 2);
}

// What reopen() says is its own attempt's failure, also while the backoff holds and after
// another caller of the bus has failed otherwise since.
TEST(Recovery, ReopenGivesItsOwnAttemptsFailure)
{
    zt::Line line;
    ASSERT_TRUE(line.bus->connect());
    RecoveryOptions options;
    options.firstBackoff = std::chrono::milliseconds(50);
    RecoveryOptions::Clock::time_point now{};
    options.clock = [&now] { return now; };
    Recovery recovery(*line.bus, options);
    line.memory->failOpen(Errc::openFailed, 2);
    ASSERT_TRUE(recovery.lose(Error(Errc::writeFailed, "Write failed")));

    zentravo::ConnectFailure failure;
    EXPECT_FALSE(recovery.reopen(failure));
    EXPECT_EQ(failure.code, Errc::openFailed);
    EXPECT_EQ(failure.osError, 2u);
    const std::string own = failure.message;
    EXPECT_EQ(own, "Error opening serial port: " + line.memory->name() + " (Error: 2)");

    line.memory->failOpen(Errc::getStateFailed);
    zentravo::ConnectFailure other;
    EXPECT_FALSE(line.bus->connect(other));
    ASSERT_EQ(other.code, Errc::getStateFailed);

    const std::size_t opens = line.memory->opens();
    now += std::chrono::milliseconds(1);
    failure = zentravo::ConnectFailure{};
    EXPECT_FALSE(recovery.reopen(failure)) << "the backoff holds";
    EXPECT_EQ(line.memory->opens(), opens);
    EXPECT_EQ(failure.code, Errc::openFailed);
    EXPECT_EQ(failure.osError, 2u);
    EXPECT_EQ(failure.message, own);

    line.memory->failOpen(Errc::none);
    now += std::chrono::milliseconds(50);
    EXPECT_TRUE(recovery.reopen(failure));
    EXPECT_EQ(failure.code, Errc::none);
    EXPECT_EQ(failure.message, "");
}

// A bus not open yet is opened as a lost line is, and its first reply says it is there.
TEST(Recovery, ABusNotYetOpenIsOpenedAsALostLine)
{
    zt::Line line;
    Said said;
    Recovery recovery(*line.bus, said.options());
    EXPECT_TRUE(recovery.away());
    ASSERT_TRUE(recovery.reopen());
    EXPECT_TRUE(line.bus->isConnected());
    recovery.run([] {});
    EXPECT_EQ(said.lines, std::vector<std::string>{"back"});
    EXPECT_FALSE(recovery.lost());
}

}  // namespace
