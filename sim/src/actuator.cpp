/*
 * Models an actuator's movement as a calculation from time, with nothing running between calls.
 * start() records where a move begins, where it ends and its direction, and state() works out
 * position, speed and current for whatever moment it is given. start() asks state() for the
 * position first, so a command given in mid-move carries on from there.
 */
#include "zentravo/sim/actuator.h"

#include <algorithm>
#include <cstdlib>

namespace zentravo::sim {

Actuator::Actuator(std::optional<std::int32_t> objectAt) : objectAt_(objectAt) {}

std::int16_t Actuator::movingCurrent(int forcePercent)
{
    return static_cast<std::int16_t>(forcePercent / 2);
}

std::int16_t Actuator::holdingCurrent(int forcePercent)
{
    return static_cast<std::int16_t>(forcePercent * 2);
}

void Actuator::start(std::int32_t target, int speedPercent, int forcePercent, Clock::time_point now)
{
    const State here = state(now);
    from_ = here.position;
    startedAt_ = now;
    // A speed of 0 would make the rate in state() zero, and state() divides by it.
    speed_ = std::clamp(speedPercent, 1, 100);
    force_ = std::clamp(forcePercent, 0, 100);
    direction_ = target > from_ ? 1 : (target < from_ ? -1 : 0);
    stopAt_ = target;
    blocked_ = false;
    // Closing onto an object at or ahead of the actuator: it stops there (at once if touching).
    if (objectAt_ && target >= *objectAt_ && from_ <= *objectAt_ && (direction_ > 0 || here.holding)) {
        stopAt_ = *objectAt_;
        blocked_ = true;
        // Direction 0 makes state() report the hold at once. From 0 to 1000 with an object at 600,
        // the move ends at 600, blocked.
        direction_ = stopAt_ > from_ ? 1 : 0;
    }
}

Actuator::State Actuator::state(Clock::time_point now) const
{
    State result;
    result.position = from_;
    if (direction_ == 0) {
        result.holding = blocked_;
        result.current = blocked_ ? holdingCurrent(force_) : 0;
        return result;
    }
    // Whole nanoseconds and units, no rounding drift: elapsed x rate stays below 2^63 for any
    // distance a 32-bit position can cover.
    const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - startedAt_).count();
    // Widened before subtracting, as two 32-bit positions can lie further apart than 32 bits hold.
    const std::int64_t distance = std::llabs(static_cast<std::int64_t>(stopAt_) - from_);
    const std::int64_t rate = kFullSpeed * speed_ / 100;  // units per second
    constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
    if (elapsed >= distance * kNanosecondsPerSecond / rate) {
        result.position = stopAt_;
        result.holding = blocked_;
        result.current = blocked_ ? holdingCurrent(force_) : 0;
        return result;
    }
    // A time before the start counts as no travel.
    const std::int64_t travelled = std::max<std::int64_t>(elapsed, 0) * rate / kNanosecondsPerSecond;
    result.position = static_cast<std::int32_t>(from_ + direction_ * travelled);
    result.speed = static_cast<std::int16_t>(direction_ * speed_);
    result.current = movingCurrent(force_);
    result.moving = true;
    return result;
}

}  // namespace zentravo::sim
