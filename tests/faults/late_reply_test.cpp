// Late replies: a controller that answers some requests after the client has given up on them.
// Modbus RTU has no transaction id, so the only defences are the shape of each reply and letting
// the line fall quiet after a failure. Each case runs the real client against the in-process
// simulator, with every reply slowed a little and every second one late enough to land while the
// next transaction is under way, and checks that no transaction returns another's data and no
// write reports success on another's reply.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/sim/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zentravo::sim::BackgroundSimulator;
using zentravo::sim::ServerSettings;

const std::string kPrefix = "Zentravo_p_rtu_Servo Error: ";
const std::string kTimeout = "Read timeout (no data)";
const std::string kOk = "ok";

// A timeout base larger than the other fault tests' 0.1 s leaves room for scheduling under
// sanitizers on either side of every deadline below, which are all tens of ms apart or more.
constexpr double kTimeoutBase = 0.3;
constexpr int kTimeoutBaseMs = 300;
// Every reply comes this late, so that a late reply landing during the next transaction comes
// before that transaction's own reply: a client that takes the first reply it sees takes it.
constexpr int kDelayMs = 200;
// A late reply lands this long after the client gave up on it: inside the timeout base that a
// client must let pass after a failure before its next request.
constexpr int kAfterGivingUpMs = 120;

// When the client gives up on a reply: 10 ms a byte it asks for, plus the timeout base. With
// length framing the first read asks for two bytes.
int givesUpAfterMs(bool lengthFraming)
{
    return 10 * (lengthFraming ? 2 : 256) + kTimeoutBaseMs;
}

// The motion under way through every case: closing slowly toward a target never reached, so
// speed and current are distinct known values and the position a known function of time, with
// its high word 0.
constexpr std::int32_t kFarTarget = 1000000;
constexpr int kSpeedPercent = 7;
constexpr int kForcePercent = 90;
constexpr int kCurrent = kForcePercent / 2;
constexpr std::int64_t kUnitsPerSecond = 10000 * kSpeedPercent / 100;

enum class Kind { position, speed, current, moveTo, setSpeed };

const char* nameOf(Kind kind)
{
    switch (kind) {
    case Kind::position:
        return "Position";
    case Kind::speed:
        return "Speed";
    case Kind::current:
        return "Current";
    case Kind::moveTo:
        return "MoveTo";
    case Kind::setSpeed:
        return "SetSpeed";
    }
    return "?";
}

enum class Fate {
    answered,  // on time: the transaction must succeed with its own value
    late,      // answered after the client gave up: the transaction must fail, not take another's reply
    lost,      // request dropped, never answered: likewise
};

struct Step {
    Kind kind;
    Fate fate;
};

struct LateCase {
    std::string name;
    // After the motion's start (reply 1), replies 2, 4, 6... are late.
    std::vector<Step> steps;
    int dropEvery = 0;  // counted over requests, the motion's start being request 1
};

void PrintTo(const LateCase& c, std::ostream* os)
{
    *os << c.name;
}

// The late one, then the next, twice.
LateCase pair(Kind late, Kind next)
{
    return {std::string(nameOf(late)) + "LateThen" + nameOf(next),
            {{late, Fate::late}, {next, Fate::answered}, {late, Fate::late}, {next, Fate::answered}}};
}

std::vector<LateCase> cases()
{
    return {
        // Same shape: only the wait after the failure keeps the speed out of the current.
        pair(Kind::speed, Kind::current),
        // Two registers taken by a read of one, and one by a read of two.
        pair(Kind::position, Kind::speed),
        pair(Kind::speed, Kind::position),
        // Read replies taken by writes, and write echoes by reads.
        pair(Kind::position, Kind::moveTo),
        pair(Kind::moveTo, Kind::position),
        pair(Kind::setSpeed, Kind::current),
        // A write's echo taken by the other write function.
        pair(Kind::moveTo, Kind::setSpeed),
        pair(Kind::setSpeed, Kind::moveTo),
        // A motion command whose own request is lost while a late read reply comes in: that
        // reply is no acknowledgement. Requests 2, 3, 4; replies 2 (late) and 3 (the speed's).
        {"PositionLateThenMoveToLost",
         {{Kind::position, Fate::late}, {Kind::moveTo, Fate::lost}, {Kind::speed, Fate::answered}},
         3},
    };
}

class LateReply : public ::testing::TestWithParam<std::tuple<LateCase, bool>> {};

TEST_P(LateReply, NoTransactionTakesAnothersReply)
{
    const LateCase& c = std::get<0>(GetParam());
    const bool lengthFraming = std::get<1>(GetParam());
    ServerSettings settings;
    settings.faults.delayMs = kDelayMs;
    settings.faults.lateEvery = 2;
    settings.faults.lateMs = givesUpAfterMs(lengthFraming) + kAfterGivingUpMs - kDelayMs;
    settings.faults.dropEvery = c.dropEvery;
    std::atomic<int> lateSent{0};
    std::atomic<int> dropped{0};
    const BackgroundSimulator sim(settings, [&](const std::string& line) {
        lateSent += line.find(" reply ") != std::string::npos && line.find("(--late-every)") != std::string::npos;
        dropped += line.find("(--drop-every)") != std::string::npos;
    });
    Zentravo_p_rtu_Servo servo(sim.path(), 1, 115200, kTimeoutBase);
    servo.setLengthFraming(lengthFraming);
    ASSERT_TRUE(servo.connect());

    const Clock::time_point beforeStart = Clock::now();
    servo.moveTo(kFarTarget, kSpeedPercent, kForcePercent, 60, 60, true);
    const Clock::time_point afterStart = Clock::now();
    // The position the actuator holds at some moment between `from` and `to`.
    const auto positionBetween = [&](Clock::time_point from, Clock::time_point to, std::int32_t position) {
        const auto units = [](Clock::duration d) {
            return kUnitsPerSecond * std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1'000'000'000;
        };
        return position >= units(from - afterStart) - 1 && position <= units(to - beforeStart);
    };

    int expectedLate = 0;
    int expectedLost = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        expectedLate += step.fate == Fate::late;
        expectedLost += step.fate == Fate::lost;
        SCOPED_TRACE("step " + std::to_string(i) + ": " + nameOf(step.kind));
        std::string detail = kOk;
        long long value = 0;
        const Clock::time_point called = Clock::now();
        try {
            switch (step.kind) {
            case Kind::position:
                value = servo.readPosition();
                break;
            case Kind::speed:
                value = servo.readSpeed();
                break;
            case Kind::current:
                value = servo.readCurrent();
                break;
            case Kind::moveTo:
                // Loaded without its trigger: the motion under way goes on.
                servo.moveTo(kFarTarget, kSpeedPercent, kForcePercent, 61, 62, false);
                break;
            case Kind::setSpeed:
                servo.setSpeed(kSpeedPercent);
                break;
            }
        } catch (const std::runtime_error& error) {
            detail = error.what();
            detail = detail.rfind(kPrefix, 0) == 0 ? detail.substr(kPrefix.size()) : "unprefixed: " + detail;
        }
        const Clock::time_point returned = Clock::now();

        if (step.fate != Fate::answered) {
            EXPECT_EQ(detail, kTimeout) << "value " << value;
            continue;
        }
        ASSERT_EQ(detail, kOk);
        switch (step.kind) {
        case Kind::position:
            EXPECT_TRUE(positionBetween(called, returned, static_cast<std::int32_t>(value)))
                << "position " << value << " is not where the actuator was during the read";
            break;
        case Kind::speed:
            EXPECT_EQ(value, kSpeedPercent);
            break;
        case Kind::current:
            EXPECT_EQ(value, kCurrent);
            break;
        case Kind::moveTo:
        case Kind::setSpeed:
            break;
        }
    }
    // The faults the table counts on were injected, and nothing else was.
    EXPECT_EQ(lateSent, expectedLate);
    EXPECT_EQ(dropped, expectedLost);
}

INSTANTIATE_TEST_SUITE_P(Simulator, LateReply, ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<LateCase, bool>>& param) {
                             return std::get<0>(param.param).name + (std::get<1>(param.param) ? "_LengthFraming" : "");
                         });

}  // namespace
