// The motion rules on the in-memory transport: how a motion stands, when it has settled, and the
// wait for one or several controllers to settle.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "memory_line.h"
#include "zentravo/motion.h"

namespace {

using zentravo::MotionState;
using zentravo::WaitEnd;
using zt::Answer;
using zt::Bytes;
using zt::RegisterDevice;

// One reading and the motion it belongs to. Without a start the direction of the motion is
// unknown.
struct StateCase {
    const char* name;
    std::int32_t position;
    int speed;
    std::int32_t target;
    std::optional<std::int32_t> start;
    MotionState expected;
};

TEST(MotionState, ByReadingTargetAndStart)
{
    // The extremes test the direction without overflow: from kMin to kMax - 1 is 4294967294, which
    // wraps to -2 in 32 bits and would turn an upward motion into a downward one.
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // A nonzero speed means moving, even on the target. At speed 0 the target itself is reached;
    // elsewhere the direction from start to target decides. From 0 to 9000, 9010 is past and 8990
    // blocked, while the same 9010 without a start counts as blocked.
    const StateCase cases[] = {
        {"moving toward", 4500, 30, 9000, 0, MotionState::moving},
        {"moving back", 4500, -30, 0, 9000, MotionState::moving},
        {"moving on the target", 9000, 5, 9000, 0, MotionState::moving},
        {"reached", 9000, 0, 9000, 0, MotionState::reached},
        {"reached, no start", 9000, 0, 9000, std::nullopt, MotionState::reached},
        {"short going up", 8990, 0, 9000, 0, MotionState::blocked},
        {"short going down", 10, 0, 0, 9000, MotionState::blocked},
        {"past going up", 9010, 0, 9000, 0, MotionState::past},
        {"past going down", -10, 0, 0, 9000, MotionState::past},
        {"off the target, no start", 9010, 0, 9000, std::nullopt, MotionState::blocked},
        {"never left the start", 0, 0, 9000, 0, MotionState::blocked},
        {"the whole range up, past", kMax, 0, kMax - 1, kMin, MotionState::past},
        {"the whole range down, past", kMin, 0, kMin + 1, kMax, MotionState::past},
        {"the whole range, short", kMin + 1, 0, kMax, kMin, MotionState::blocked},
    };
    for (const StateCase& c : cases) {
        EXPECT_EQ(zentravo::motionState(c.position, c.speed, c.target, c.start), c.expected) << c.name;
    }
    // Compares the characters, not the pointers, of the returned names.
    EXPECT_STREQ(zentravo::motionStateName(MotionState::moving), "moving");
    EXPECT_STREQ(zentravo::motionStateName(MotionState::reached), "reached");
    EXPECT_STREQ(zentravo::motionStateName(MotionState::blocked), "blocked");
    EXPECT_STREQ(zentravo::motionStateName(MotionState::past), "past");
}

// A controller whose reported values follow a script, one reading per poll of the report block;
// once the script is out, the last reading stays. A missing reading is a poll the line could not
// take: the wait's poll hook reports it without asking the controller.
class ScriptedController {
public:
    using Reading = std::optional<zentravo::Status>;

    // The script needs at least one reading and must not end in a miss, because the last entry
    // stays in place and is the one answered from then on.
    ScriptedController(int slave, std::vector<Reading> script)
        : device_(std::make_shared<RegisterDevice>(slave)), script_(script.begin(), script.end())
    {
    }

    // Loads the next reading into the registers before the device builds its reply, so one reply
    // carries position, speed and current of the same reading.
    Answer answer(const Bytes& request)
    {
        // The length is checked first, so a short request is not indexed past its end. Other
        // requests go straight to the device and neither use up the script nor count as polls.
        if (request.size() == 8 && request[1] == 0x03 && request[2] == 0x04 && request[3] == 0x18) {
            const std::lock_guard<std::mutex> lock(mutex_);
            const zentravo::Status status = *script_.front();
            // Keeps the last reading, so a wait that goes on longer than the script sees a
            // controller that holds its values.
            if (script_.size() > 1) {
                script_.pop_front();
            }
            // The same split as the device's registers, high word first: -10 becomes 0xFFFF and
            // 0xFFF6.
            const auto position = static_cast<std::uint32_t>(status.position);
            device_->set(0x0418, static_cast<std::uint16_t>(position >> 16));
            device_->set(0x0419, static_cast<std::uint16_t>(position & 0xFFFF));
            device_->set(0x041A, static_cast<std::uint16_t>(status.speed));
            device_->set(0x041B, static_cast<std::uint16_t>(status.current));
            ++polls_;
            polled_.notify_all();
        }
        return device_->answer(request);
    }

    // True when the next poll is one the line misses; takes it from the script.
    bool missesNext()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Takes the entry only when it is a miss and another follows, which keeps the script from
        // running empty. A real reading is left for answer() to take.
        if (script_.size() > 1 && !script_.front()) {
            script_.pop_front();
            // A miss counts as a poll although no request goes out, so polls() can be higher than
            // the number of requests on the line.
            ++polls_;
            return true;
        }
        return false;
    }

    int polls()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return polls_;
    }

    // Blocks until a poll has been answered. The count is tested under the lock, so a poll that
    // came before this call is not lost and the wait returns at once.
    void awaitPoll()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        polled_.wait(lock, [this] { return polls_ > 0; });
    }

private:
    std::shared_ptr<RegisterDevice> device_;
    // Guards script_ and polls_, which the thread that polls and the test's own threads both use.
    std::mutex mutex_;
    std::condition_variable polled_;
    std::deque<Reading> script_;
    int polls_ = 0;
};

// The default current of 7 is an arbitrary mark that the tests look for in the result, to show the
// current is carried through.
zentravo::Status at(std::int32_t position, int speed, int current = 7)
{
    return {position, speed, current};
}

// Controllers at addresses 1, 2, ... on one memory line, each with its script.
struct SharedLine {
    // Controllers come first, since the line's handler looks them up. The handler captures this,
    // so the object has to stay where it was constructed.
    explicit SharedLine(std::vector<std::vector<ScriptedController::Reading>> scripts)
    {
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            controllers.push_back(std::make_unique<ScriptedController>(static_cast<int>(i + 1), scripts[i]));
        }
        line = std::make_unique<zt::Line>(std::deque<Answer>{}, [this](const Bytes& request) {
            // Routes by the first byte, the slave address, which is the index plus one. An empty
            // request gets address 0 and, like an unknown address, silence.
            const std::size_t slave = request.empty() ? 0 : request[0];
            return slave >= 1 && slave <= controllers.size() ? controllers[slave - 1]->answer(request)
                                                             : Answer::silence();
        });
        // The bus is connected once here; the servos share it and differ only in their address.
        line->bus->connect();
        for (std::size_t i = 0; i < controllers.size(); ++i) {
            servos.push_back(std::make_unique<Zentravo_p_rtu_Servo>(line->bus, static_cast<int>(i + 1)));
            group.push_back(servos.back().get());
        }
    }

    // Polls through the scripts' misses, as a caller's recovery hook would.
    zentravo::SettleOptions options()
    {
        zentravo::SettleOptions o;
        // Asks the script for a miss first, because readStatus() would send a request and take the
        // next reading. The hook points back to this object, so the options must not be used after
        // it is gone.
        o.poll = [this](std::size_t i) -> std::optional<zentravo::Status> {
            if (controllers[i]->missesNext()) {
                return std::nullopt;
            }
            return servos[i]->readStatus();
        };
        return o;
    }

    // Members are destroyed from the last to the first, so the controllers outlive the line whose
    // handler uses them, and the servos outlive the raw pointers in group.
    std::vector<std::unique_ptr<ScriptedController>> controllers;
    std::unique_ptr<zt::Line> line;
    std::vector<std::unique_ptr<Zentravo_p_rtu_Servo>> servos;
    std::vector<Zentravo_p_rtu_Servo*> group;
};

// A script with its expected outcome. Start and target set the direction, which tells blocked from
// past.
struct SettleCase {
    const char* name;
    std::int32_t start;
    std::int32_t target;
    std::vector<ScriptedController::Reading> script;
    MotionState state;
    std::int32_t position;
    int polls;  // the polls taken: none after the motion settled
};

TEST(SettleWatch, ReadingsFasterThanThePollsCountAtThePollsPace)
{
    // Readings every 30 ms, as a chart or a bridge at a high rate gives them: only those
    // kSettlePollInterval (100 ms) after the last one that counted are polls of the rule.
    using Ms = std::chrono::milliseconds;
    // An arbitrary origin. The watch is handed its times, so the test runs through hundreds of
    // milliseconds without sleeping.
    const std::chrono::steady_clock::time_point t0{};
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::optional<zentravo::Status>>> readings;  // at ms, reading or a miss
        // The time of the first reading after which the watch reports settled, not of the last
        // reading given.
        int settledAtMs;  // -1: not settled after them
        MotionState state;
    };
    // In the first case 0, 100 and 200 count, while 170 comes only 70 ms after 100 and is passed
    // over. In the last, the motion seen at 100 restarts the count, 130 is too early, and 200, 300
    // and 400 settle it. Until it settles, a watch reports moving even at speed 0.
    const Case cases[] = {
        {"still from the start: the third 100 ms apart settles",
         {{0, at(500, 0)}, {30, at(500, 0)}, {60, at(500, 0)}, {100, at(500, 0)}, {130, at(500, 0)},
          {170, at(500, 0)}, {200, at(500, 0)}},
         200, MotionState::reached},
        {"three still readings within 100 ms are one poll",
         {{0, at(400, 0)}, {30, at(400, 0)}, {60, at(400, 0)}, {90, at(400, 0)}}, -1, MotionState::moving},
        {"a miss between counted polls is not a poll",
         {{0, at(300, 0)}, {50, std::nullopt}, {100, at(300, 0)}, {200, at(300, 0)}}, 200, MotionState::blocked},
        {"a miss that counts starts the count again",
         {{0, at(300, 0)}, {100, std::nullopt}, {200, at(300, 0)}, {300, at(300, 0)}, {400, at(300, 0)}}, 400,
         MotionState::blocked},
        {"moving at a counted poll starts it again",
         {{0, at(100, 0)}, {100, at(200, 50)}, {130, at(300, 0)}, {200, at(500, 0)}, {300, at(500, 0)},
          {400, at(500, 0)}},
         400, MotionState::reached},
    };
    for (const Case& c : cases) {
        // A fresh watch for each case, from 0 to 500, so 500 is reached and a rest at 300 is
        // blocked.
        zentravo::SettleWatch watch(0, 500);
        int settledAt = -1;
        for (const auto& [ms, reading] : c.readings) {
            if (reading) {
                watch.observeAt(*reading, t0 + Ms(ms));
            } else {
                watch.missedAt(t0 + Ms(ms));
            }
            // Keeps the first time only; later readings find the watch still settled and must not
            // move it.
            if (watch.settled() && settledAt < 0) {
                settledAt = ms;
            }
        }
        EXPECT_EQ(settledAt, c.settledAtMs) << c.name;
        EXPECT_EQ(watch.state(), c.state) << c.name;
    }
}

TEST(WaitUntilSettled, SettlesOnThreeStillPollsInARow)
{
    const auto miss = std::nullopt;
    // Still means speed 0 and an unchanged position. When creeping, 8990, 8995 and 9000 differ, so
    // the count begins at the third poll and ends at the fifth. The miss after two readings at
    // 9000 voids them, and polls four to six settle it.
    const std::vector<SettleCase> cases = {
        {"reaches the target", 0, 9000, {at(4500, 30), at(9000, 0), at(9000, 0), at(9000, 0)}, MotionState::reached,
         9000, 4},
        {"a pause midway is no rest",
         0,
         9000,
         {at(4500, 0), at(4500, 0), at(6000, 30), at(9000, 0), at(9000, 0), at(9000, 0)},
         MotionState::reached,
         9000,
         6},
        {"creeping at speed 0 is not still",
         0,
         9000,
         {at(8990, 0), at(8995, 0), at(9000, 0), at(9000, 0), at(9000, 0)},
         MotionState::reached,
         9000,
         5},
        {"a missed poll starts the count again",
         0,
         9000,
         {at(9000, 0), at(9000, 0), miss, at(9000, 0), at(9000, 0), at(9000, 0)},
         MotionState::reached,
         9000,
         6},
        {"short of the target", 0, 9000, {at(8990, 0), at(8990, 0), at(8990, 0)}, MotionState::blocked, 8990, 3},
        {"past the target", 0, 9000, {at(9010, 0), at(9010, 0), at(9010, 0)}, MotionState::past, 9010, 3},
        {"short going down", 9000, 0, {at(10, 0), at(10, 0), at(10, 0)}, MotionState::blocked, 10, 3},
        {"past going down", 9000, 0, {at(-10, 0), at(-10, 0), at(-10, 0)}, MotionState::past, -10, 3},
    };
    for (const SettleCase& c : cases) {
        SharedLine shared({c.script});
        // The watches are matched to the controllers by index: one watch for one servo here.
        const zentravo::SettleResult result =
            zentravo::waitUntilSettled(shared.group, {zentravo::SettleWatch(c.start, c.target)}, shared.options());
        ASSERT_EQ(result.motions.size(), 1U) << c.name;
        const zentravo::SettleWatch& motion = result.motions.front();
        EXPECT_EQ(result.end, WaitEnd::settled) << c.name;
        EXPECT_TRUE(motion.settled()) << c.name;
        EXPECT_EQ(motion.state(), c.state) << c.name;
        EXPECT_EQ(motion.position(), c.position) << c.name;
        EXPECT_EQ(motion.current(), 7) << c.name;
        EXPECT_EQ(result.anyBlocked(), c.state == MotionState::blocked) << c.name;
        // An exact count shows both that three still polls were needed and that polling ended with
        // the third.
        EXPECT_EQ(shared.controllers.front()->polls(), c.polls) << c.name;
    }
}

TEST(WaitUntilSettled, TimesOutWhileItMoves)
{
    // A single moving reading repeats for good, so the timeout is the only way for this wait to
    // end.
    SharedLine shared({{at(100, 30)}});
    zentravo::SettleOptions options = shared.options();
    options.timeout = std::chrono::milliseconds(250);
    int rounds = 0;
    options.onRound = [&](const std::vector<zentravo::SettleWatch>& motions) {
        ++rounds;
        EXPECT_EQ(motions.front().position(), 100);
    };
    const zentravo::SettleResult result =
        zentravo::waitUntilSettled(shared.group, {zentravo::SettleWatch(0, 9000)}, options);
    EXPECT_EQ(result.end, WaitEnd::timedOut);
    EXPECT_FALSE(result.motions.front().settled());
    EXPECT_EQ(result.motions.front().state(), MotionState::moving);
    // How many rounds fit into 250 ms depends on the machine, so the test asks for at least one.
    EXPECT_GE(rounds, 1);
}

TEST(WaitUntilSettled, SeveralControllersOnOneBusEachInTurn)
{
    // The first controller rests from its first poll and settles in round 3. The second moves for
    // two rounds and rests at 8990 from the third, so it settles in round 5.
    SharedLine shared({{at(9000, 0)}, {at(4000, 30), at(8000, 30), at(8990, 0)}});
    zentravo::SettleOptions options = shared.options();
    std::vector<std::size_t> settledOrder;
    options.onSettled = [&](std::size_t i, const zentravo::SettleWatch& motion) {
        EXPECT_TRUE(motion.settled());
        settledOrder.push_back(i);
    };
    const zentravo::SettleResult result = zentravo::waitUntilSettled(
        shared.group, {zentravo::SettleWatch(0, 9000), zentravo::SettleWatch(0, 9000)}, options);
    EXPECT_EQ(result.end, WaitEnd::settled);
    EXPECT_EQ(settledOrder, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(result.motions[0].state(), MotionState::reached);
    EXPECT_EQ(result.motions[1].state(), MotionState::blocked);
    EXPECT_EQ(result.motions[1].position(), 8990);
    // One blocked motion is enough, although the other one reached its target.
    EXPECT_TRUE(result.anyBlocked());
    // A round polls each unsettled controller in turn; a settled one is polled no more.
    std::vector<int> polled;
    for (const Bytes& request : shared.line->sent()) {
        polled.push_back(request[0]);
    }
    // Three rounds with both controllers and two with the second alone: three polls of address 1
    // and five of address 2.
    EXPECT_EQ(polled, (std::vector<int>{1, 2, 1, 2, 1, 2, 2, 2}));
}

// Two controllers with one motion have to be refused before anything is sent, as the empty line
// shows.
TEST(WaitUntilSettled, ControllersAndMotionsMustPair)
{
    SharedLine shared({{at(9000, 0)}, {at(9000, 0)}});
    const zentravo::Error caught =
        zt::errorOf([&] { zentravo::waitUntilSettled(shared.group, {zentravo::SettleWatch(0, 9000)}); });
    EXPECT_EQ(caught.code(), zentravo::Errc::valueOutOfRange);
    EXPECT_TRUE(shared.line->sent().empty());
}

TEST(WaitUntilSettled, AStopFromAnotherThreadEndsItPromptly)
{
    // Keeps moving, so the wait could end only by the stop or by the 60 s timeout.
    SharedLine shared({{at(100, 30)}});
    zentravo::StopToken stop;
    zentravo::SettleOptions options = shared.options();
    options.timeout = std::chrono::seconds(60);
    // The options hold a plain pointer, so the token has to outlive the wait.
    options.stop = &stop;
    std::thread stopper([&] {
        // Waiting for the first poll makes sure the stop arrives while the wait is under way, not
        // before it begins.
        shared.controllers.front()->awaitPoll();
        stop.request();
    });
    const auto started = std::chrono::steady_clock::now();
    const zentravo::SettleResult result =
        zentravo::waitUntilSettled(shared.group, {zentravo::SettleWatch(0, 9000)}, options);
    // Joined before the checks, because destroying a thread that is still joinable ends the
    // program.
    stopper.join();
    EXPECT_EQ(result.end, WaitEnd::stopped);
    EXPECT_FALSE(result.motions.front().settled());
    // Generous: the point is that it did not wait out the minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(MoveAndWait, StartsTheMotionAndWaitsForItToSettle)
{
    auto device = std::make_shared<RegisterDevice>(1);
    device->followTarget();
    // The low word of the position, with the high word at 0, so the controller stands at 100
    // before the motion.
    device->set(0x0419, 100);
    zt::Line line({}, zt::answeredBy(device));
    Zentravo_p_rtu_Servo servo(line.bus, 1);
    zt::Sink sink;
    servo.setOutput(sink.function());
    ASSERT_TRUE(servo.connect());
    zentravo::MotionBlock motion;
    // A negative target tests the sign on the way out and back: -9000 is 0xFFFFDCD8, split over
    // two registers.
    motion.position = -9000;
    const zentravo::SettleResult result = zentravo::moveAndWait(servo, motion);
    EXPECT_EQ(result.end, WaitEnd::settled);
    ASSERT_EQ(result.motions.size(), 1U);
    // The start has to be read before the motion is written. This device jumps to its target, so a
    // later read would give -9000 and the direction would be lost.
    EXPECT_EQ(result.motions.front().start(), 100);
    EXPECT_EQ(result.motions.front().state(), MotionState::reached);
    EXPECT_EQ(result.motions.front().position(), -9000);
    EXPECT_EQ(sink.out().size(), 1U) << "the trigger line";
    // Read back from the controller, which shows that the target was written there and not only
    // kept in the result.
    EXPECT_EQ(servo.readTargetPosition(), -9000);
}

}  // namespace
