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

// ---------------------------------------------------------------------------------------------
// A controller that keeps failing is skipped for a backoff, bounded, ended by its first answer

using zentravo::DeviceBackoff;
using zentravo::DeviceBackoffOptions;
using Ms = std::chrono::milliseconds;

TEST(DeviceBackoff, AFailingControllerIsSkippedForABoundedBackoffUntilItAnswers)
{
    // One step: at `at` (ms from the start) the controller is asked if it is due, and the
    // outcome given; then whether it counted, its failures in a row, and when it is due again
    // (ms from the start; -1: at once).
    enum class Outcome { timeout, crc, writeIncomplete, exception, lineLost, argument, answer };
    struct Step {
        long long at;
        bool due;
        Outcome outcome;
        bool counted;
        int failures;
        long long nextTry;
    };
    // First skip 100 ms, at most 400 ms; one failure asked again at once.
    const Step steps[] = {
        {0, true, Outcome::timeout, true, 1, -1},
        {10, true, Outcome::timeout, true, 2, 110},
        {109, false, Outcome::answer, false, 2, 110},
        {110, true, Outcome::crc, true, 3, 310},
        {310, true, Outcome::writeIncomplete, true, 4, 710},
        {710, true, Outcome::timeout, true, 5, 1110},
        // At the bound: a skip does not grow past it however many failures follow.
        {1110, true, Outcome::timeout, true, 6, 1510},
        {1510, true, Outcome::timeout, true, 7, 1910},
        // A lost line is not the controller's doing: it neither counts nor ends the backoff.
        {1910, true, Outcome::lineLost, false, 7, 1910},
        {1911, true, Outcome::argument, false, 7, 1910},
        {1912, true, Outcome::answer, false, 0, -1},
        {1913, true, Outcome::timeout, true, 1, -1},
        {1914, true, Outcome::timeout, true, 2, 2014},
        // A Modbus exception is an answer: due at once, from 0 again.
        {2014, true, Outcome::exception, false, 0, -1},
        {2015, true, Outcome::timeout, true, 1, -1},
        {2016, true, Outcome::timeout, true, 2, 2116},
    };
    const auto start = DeviceBackoff::Clock::time_point() + std::chrono::hours(1);
    auto now = start;
    DeviceBackoffOptions options;
    options.firstBackoff = Ms(100);
    options.maxBackoff = Ms(400);
    options.clock = [&now] { return now; };
    DeviceBackoff backoff(options);
    for (const Step& step : steps) {
        SCOPED_TRACE("at " + std::to_string(step.at) + " ms");
        now = start + Ms(step.at);
        ASSERT_EQ(backoff.due(), step.due);
        bool counted = false;
        switch (step.outcome) {
        case Outcome::timeout:
            counted = backoff.failed(Error(Errc::timeout, "Read timeout (no data)"));
            break;
        case Outcome::crc:
            counted = backoff.failed(Error(Errc::crc, "CRC Error"));
            break;
        case Outcome::writeIncomplete:
            counted = backoff.failed(Error(Errc::writeIncomplete, "Write incomplete"));
            break;
        case Outcome::exception:
            counted = backoff.failed(Error(Errc::modbusException, "Modbus exception (code 4)", 4));
            break;
        case Outcome::lineLost:
            counted = backoff.failed(Error(Errc::readFailed, "Read failed"));
            break;
        case Outcome::argument:
            counted = backoff.failed(Error(Errc::valueOutOfRange, "Value out of range: slave 0 (1 to 247)"));
            break;
        case Outcome::answer:
            if (step.due) {
                backoff.answered();
            }
            break;
        }
        EXPECT_EQ(counted, step.counted);
        EXPECT_EQ(backoff.failures(), step.failures);
        EXPECT_EQ(backoff.backingOff(), step.nextTry >= 0);
        if (step.nextTry >= 0) {
            EXPECT_EQ(backoff.nextTry() - start, Ms(step.nextTry));
            now = start + Ms(step.nextTry) - Ms(1);
            EXPECT_FALSE(backoff.due()) << "due 1 ms before its skip ends";
            now = start + Ms(step.nextTry);
            EXPECT_TRUE(backoff.due()) << "not due when its skip ends";
        } else {
            EXPECT_TRUE(backoff.due());
        }
    }
    EXPECT_FALSE(backoff.failed(std::runtime_error("Zentravo_p_rtu_Servo Error: Read timeout (no data)")))
        << "only the library's errors are classified";
}

TEST(DeviceBackoff, ForATimeoutItsBoundsAreTheCostOfATryAndSixteenTimesThat)
{
    struct Case {
        double timeoutSeconds;
        Ms first;
        Ms most;
    };
    const Case cases[] = {
        {1.0, Ms(2100), Ms(33600)},
        {0.2, Ms(500), Ms(8000)},
        {0.05, Ms(200), Ms(3200)},
        {0.0, Ms(100), Ms(1600)},
    };
    for (const Case& c : cases) {
        const DeviceBackoffOptions options = DeviceBackoffOptions::forTimeout(c.timeoutSeconds);
        EXPECT_EQ(options.firstBackoff, c.first) << c.timeoutSeconds;
        EXPECT_EQ(options.maxBackoff, c.most) << c.timeoutSeconds;
        EXPECT_EQ(options.failuresBeforeBackoff, 1) << c.timeoutSeconds;
    }
}

}  // namespace
