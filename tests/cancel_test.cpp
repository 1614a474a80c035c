// Bus::cancel() from another thread, on the in-memory transport: it ends a transaction at once
// wherever it waits, the line is left in doubt as after a failed reply, and the next transaction
// gets its own answer. No OS calls.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "memory_line.h"
#include "timing.h"
#include "zentravo/bus.h"
#include "zentravo/memory_transport.h"

namespace {

using zentravo::Errc;
using zt::Answer;
using zt::Bytes;
using zt::Clock;
using zt::Ms;
using zt::withCrc;

// The timeout base: a silent controller is given up after 20 ms + 1.5 s with length framing,
// 10 ms x 256 + 1.5 s without.
constexpr double kBase = 1.5;
constexpr Ms kBaseMs(1500);
// Register 0x0418 of slave 1 holds 9000 on the device that answers after the cancelled request.
const Bytes kReply = withCrc({0x01, 0x03, 0x02, 0x23, 0x28});
const Bytes kHead(kReply.begin(), kReply.begin() + 3);
const Bytes kTail(kReply.begin() + 3, kReply.end());

struct Case {
    const char* name;
    // The cancelled transaction's request is answered so; the device answers every later one.
    Answer answer;
    bool lengthFraming;
    // Instead, a transaction before it failed (`answer`), so that it is cancelled in its wait for
    // the late answer, before its request goes out.
    bool afterAFailure;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class Cancel : public ::testing::TestWithParam<Case> {};

TEST_P(Cancel, EndsTheTransactionAtOnceAndTheNextGetsItsOwnAnswer)
{
    const Case& c = GetParam();
    auto device = std::make_shared<zt::RegisterDevice>();
    device->set(0x0418, 9000);
    std::deque<Answer> script;
    script.push_back(c.afterAFailure ? Answer::silence() : c.answer);
    zt::Line line(std::move(script), zt::answeredBy(device), kBase);
    ASSERT_TRUE(line.bus->connect());
    line.bus->setLengthFraming(c.lengthFraming);
    Clock::time_point failedAt{};
    if (c.afterAFailure) {
        EXPECT_EQ(zt::errorOf([&] { line.bus->readHoldingRegisters(1, 0x0418, 1); }).code(), Errc::timeout);
        failedAt = Clock::now();
    }
    const std::size_t before = line.memory->requests().size();

    zentravo::Error error(Errc::none, "(not ended)");
    std::thread caller([&] { error = zt::errorOf([&] { line.bus->readHoldingRegisters(1, 0x0418, 1); }); });
    // The call is under way: its request is out, or it waits out the late answer, which it
    // does with reads that have no interval.
    const bool started = c.afterAFailure ? [&] {
        const Clock::time_point limit = Clock::now() + zt::scaled(Ms(1000));
        while (line.memory->timeouts().readIntervalMs != 0 && Clock::now() < limit) {
            std::this_thread::sleep_for(Ms(1));
        }
        return line.memory->timeouts().readIntervalMs == 0;
    }()
                                         : line.memory->waitForRequests(before + 1, zt::scaled(Ms(1000)));
    const Clock::time_point cancelledAt = Clock::now();
    line.bus->cancel();
    caller.join();
    const Ms took = std::chrono::duration_cast<Ms>(Clock::now() - cancelledAt);
    ASSERT_TRUE(started);
    EXPECT_EQ(error.code(), Errc::cancelled);
    EXPECT_STREQ(error.what(), "Zentravo_p_rtu_Servo Error: Cancelled");
    EXPECT_EQ(zentravo::kindOf(error.code()), zentravo::ErrorKind::cancelled);
    EXPECT_LT(took, zt::scaled(Ms(400)));
    // A cancelled wait for a late answer sends nothing.
    EXPECT_EQ(line.memory->requests().size(), before + (c.afterAFailure ? 0 : 1));

    // The next one waits out a late answer, takes no byte of the cancelled reply, and gets its own.
    EXPECT_EQ(line.bus->readHoldingRegisters(1, 0x0418, 1), RegisterValues{9000});
    const std::vector<zt::Request> requests = line.memory->requests();
    ASSERT_EQ(requests.size(), before + (c.afterAFailure ? 1 : 2));
    EXPECT_GE(requests.back().at, (c.afterAFailure ? failedAt - Ms(50) : cancelledAt) + kBaseMs);
}

const Case kCases[] = {
    {"SilentController", Answer::silence(), true, false},
    {"SilentControllerWithoutLengthFraming", Answer::silence(), false, false},
    // The rest of the reply comes while the next transaction waits: read past, not taken.
    {"ReplyCutAfterItsHead", Answer::split(kHead, Ms(700), kTail), true, false},
    {"ReplyCutAfterItsHeadWithoutLengthFraming", Answer::split(kHead, Ms(700), kTail), false, false},
    {"WaitForALateAnswer", Answer::silence(), true, true},
};

INSTANTIATE_TEST_SUITE_P(Bus, Cancel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

// A transaction waiting for the bus's lock is ended with the one in progress and sends nothing;
// a cancel while nothing runs touches no later transaction.
TEST(CancelOfTheBus, EndsTheWaitForTheLockAndNothingAfter)
{
    auto device = std::make_shared<zt::RegisterDevice>();
    device->set(0x0418, 9000);
    zt::Line line({Answer::silence()}, zt::answeredBy(device), kBase);
    ASSERT_TRUE(line.bus->connect());
    zentravo::Error first(Errc::none, "");
    zentravo::Error second(Errc::none, "");
    std::thread inProgress([&] { first = zt::errorOf([&] { line.bus->readHoldingRegisters(1, 0x0418, 1); }); });
    EXPECT_TRUE(line.memory->waitForRequests(1, zt::scaled(Ms(1000))));
    std::thread waiting([&] { second = zt::errorOf([&] { line.bus->readHoldingRegisters(1, 0x0418, 1); }); });
    // Nothing tells that the second thread waits for the lock; it has long begun after this.
    std::this_thread::sleep_for(Ms(100));
    const Clock::time_point cancelledAt = Clock::now();
    line.bus->cancel();
    inProgress.join();
    waiting.join();
    EXPECT_LT(Clock::now() - cancelledAt, zt::scaled(Ms(400)));
    EXPECT_EQ(first.code(), Errc::cancelled);
    EXPECT_EQ(second.code(), Errc::cancelled);
    EXPECT_EQ(line.memory->requests().size(), 1U);

    line.bus->cancel();
    line.bus->cancel();
    EXPECT_EQ(line.bus->readHoldingRegisters(1, 0x0418, 1), RegisterValues{9000});
    // And the one after that follows a success: it does not wait.
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(line.bus->readHoldingRegisters(1, 0x0418, 1), RegisterValues{9000});
    EXPECT_LT(Clock::now() - start, zt::scaled(Ms(200)));
}

// disconnect() waits out a late answer; a cancel ends that wait and leaves the line in doubt
// for the next connection.
TEST(CancelOfTheBus, EndsTheWaitOfADisconnect)
{
    zt::Line line({Answer::silence()}, nullptr, kBase);
    ASSERT_TRUE(line.bus->connect());
    line.bus->setLengthFraming(true);
    EXPECT_EQ(zt::errorOf([&] { line.bus->readHoldingRegisters(1, 0x0418, 1); }).code(), Errc::timeout);
    std::thread closer([&] { line.bus->disconnect(); });
    const Clock::time_point limit = Clock::now() + zt::scaled(Ms(1000));
    while (line.memory->timeouts().readIntervalMs != 0 && Clock::now() < limit) {
        std::this_thread::sleep_for(Ms(1));
    }
    const Clock::time_point cancelledAt = Clock::now();
    line.bus->cancel();
    closer.join();
    EXPECT_LT(Clock::now() - cancelledAt, zt::scaled(Ms(400)));
    EXPECT_FALSE(line.bus->isConnected());
}

}  // namespace
