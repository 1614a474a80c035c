/*
 * Checks the actuator's motion model by starting moves at chosen times and asking for the state at
 * later ones. Both start() and state() take the time as an argument, so nothing sleeps and the
 * expected values are exact. The tests go from plain travel and current to a new start in
 * mid-motion, and then to objects that stop a closing move.
 */
#include <gtest/gtest.h>

#include "zentravo/sim/actuator.h"

using zentravo::sim::Actuator;
using zentravo::sim::Clock;
using std::chrono::milliseconds;

namespace {

// An hour after the clock's epoch, which leaves room for the earlier moves that start at t0 minus
// one hour.
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

}  // namespace

TEST(Actuator, RestsAtZeroUntilTriggered)
{
    const Actuator actuator;
    const Actuator::State state = actuator.state(t0);
    EXPECT_EQ(state.position, 0);
    EXPECT_EQ(state.speed, 0);
    EXPECT_EQ(state.current, 0);
    EXPECT_FALSE(state.moving);
}

TEST(Actuator, TravelsAtTheSpeedPercentOfFullSpeed)
{
    // A reportedSpeed of 0 stands for a move that has ended; the checks below derive the expected
    // moving flag and current from it.
    struct Case {
        std::int32_t from, target;
        int speed;
        int afterMs;
        std::int32_t position;
        std::int16_t reportedSpeed;
    };
    // Full speed is 10000 units/s: 50 % covers 5000 units per second.
    const Case cases[] = {
        {0, 9000, 50, 1000, 5000, 50},
        {0, 9000, 50, 1799, 8995, 50},
        {0, 9000, 50, 1700, 8500, 50},
        {0, 9000, 50, 1800, 9000, 0},
        {0, 9000, 50, 5000, 9000, 0},
        {0, 9000, 100, 500, 5000, 100},
        {9000, 0, 50, 1000, 4000, -50},
        {0, -100, 1, 500, -50, -1},
        {0, 200000, 250, 1000, 10000, 100},  // speed clamped to 100 %
        {0, 1000, 0, 1000, 100, 1},          // and to at least 1 %
        {0, 1000, -5, 1000, 100, 1},
    };
    for (const Case& c : cases) {
        Actuator actuator;
        // An actuator begins at 0, so another start position needs a move of its own. 9000 units
        // at full speed take 900 ms, long over by t0.
        if (c.from != 0) {
            actuator.start(c.from, 100, 0, t0 - std::chrono::hours(1));
        }
        actuator.start(c.target, c.speed, 30, t0);
        const Actuator::State state = actuator.state(t0 + milliseconds(c.afterMs));
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.target) + " at " + std::to_string(c.speed) +
                     "% after " + std::to_string(c.afterMs) + " ms");
        EXPECT_EQ(state.position, c.position);
        EXPECT_EQ(state.speed, c.reportedSpeed);
        EXPECT_EQ(state.moving, c.reportedSpeed != 0);
        // While moving, the current is half the force: 30 gives 15.
        EXPECT_EQ(state.current, state.moving ? 15 : 0);
    }
}

TEST(Actuator, CurrentRisesWithTheForceWhileMoving)
{
    Actuator weak;
    Actuator strong;
    weak.start(9000, 50, 10, t0);
    strong.start(9000, 50, 80, t0);
    const Actuator::State a = weak.state(t0 + milliseconds(100));
    const Actuator::State b = strong.state(t0 + milliseconds(100));
    EXPECT_EQ(a.current, 5);
    EXPECT_EQ(b.current, 40);
    // The move ended at 1800 ms, and without an object to hold the current falls to 0.
    EXPECT_EQ(strong.state(t0 + milliseconds(2000)).current, 0);
}

TEST(Actuator, NewTriggerStartsFromThePositionReached)
{
    Actuator actuator;
    actuator.start(9000, 50, 25, t0);
    // From 5000 at 10000 units per second, 250 ms bring it to 2500 and 500 ms to 0, so at 1600 ms
    // it is at rest.
    actuator.start(0, 100, 25, t0 + milliseconds(1000));  // at 5000 now
    EXPECT_EQ(actuator.state(t0 + milliseconds(1250)).position, 2500);
    EXPECT_EQ(actuator.state(t0 + milliseconds(1250)).speed, -100);
    EXPECT_EQ(actuator.state(t0 + milliseconds(1600)).position, 0);
}

TEST(Actuator, ClosingOnAnObjectStopsThereAndHolds)
{
    Actuator actuator(5000);
    actuator.start(9000, 50, 25, t0);
    const Actuator::State moving = actuator.state(t0 + milliseconds(500));
    EXPECT_EQ(moving.position, 2500);
    // Half of 25, rounded down.
    EXPECT_EQ(moving.current, 12);
    EXPECT_FALSE(moving.holding);
    const Actuator::State caught = actuator.state(t0 + milliseconds(3000));
    EXPECT_EQ(caught.position, 5000);
    EXPECT_EQ(caught.speed, 0);
    EXPECT_EQ(caught.current, Actuator::holdingCurrent(25));
    EXPECT_GT(caught.current, moving.current);
    EXPECT_TRUE(caught.holding);

    // Closing again while touching: stays and holds, with the new force.
    actuator.start(9000, 50, 60, t0 + milliseconds(4000));
    // The holding current is twice the force, 120 for 60, where a moving actuator draws half.
    EXPECT_EQ(actuator.state(t0 + milliseconds(4100)).position, 5000);
    EXPECT_EQ(actuator.state(t0 + milliseconds(4100)).current, 120);

    // Opening leaves the object.
    actuator.start(0, 50, 25, t0 + milliseconds(5000));
    const Actuator::State opening = actuator.state(t0 + milliseconds(5500));
    EXPECT_EQ(opening.position, 2500);
    EXPECT_EQ(opening.speed, -50);
    EXPECT_FALSE(opening.holding);
    EXPECT_EQ(actuator.state(t0 + milliseconds(7000)).current, 0);
}

TEST(Actuator, ObjectBeyondTheTargetIsNotReached)
{
    // The target lies short of the object, so the move ends as if there were none.
    Actuator actuator(5000);
    actuator.start(4000, 50, 25, t0);
    const Actuator::State state = actuator.state(t0 + milliseconds(3000));
    EXPECT_EQ(state.position, 4000);
    EXPECT_EQ(state.current, 0);
    EXPECT_FALSE(state.holding);
}

TEST(Actuator, NegativeObjectPositionHolds)
{
    // The object acts only on a closing move, one towards higher positions. Coming back from
    // -1000, the actuator covers 700 units in 140 ms and stops at -300, well before the check.
    Actuator actuator(-300);
    actuator.start(-1000, 50, 25, t0);  // opening: passes below the object freely
    EXPECT_EQ(actuator.state(t0 + milliseconds(1000)).position, -1000);
    actuator.start(0, 50, 25, t0 + milliseconds(1000));  // closing from -1000 meets it at -300
    const Actuator::State state = actuator.state(t0 + milliseconds(2000));
    EXPECT_EQ(state.position, -300);
    EXPECT_TRUE(state.holding);
    EXPECT_EQ(state.current, 50);
}
