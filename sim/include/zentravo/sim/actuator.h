#pragma once
// The simulated actuator: a position that travels toward a commanded target at a rate set by
// the speed percent, optionally stopped by an object in its way. Its state is a function of
// the clock, so it needs no thread and tests can step it with made-up times.

#include <chrono>
#include <cstdint>
#include <optional>

namespace zentravo::sim {

using Clock = std::chrono::steady_clock;

class Actuator {
public:
    // Position units per second at 100 % speed.
    static constexpr std::int64_t kFullSpeed = 10000;

    // `objectAt`: a closing motion (toward larger positions) that reaches this position stops
    // there and holds.
    explicit Actuator(std::optional<std::int32_t> objectAt = std::nullopt);

    // Starts a motion from wherever the actuator is at `now`. Speed is clamped to 1-100 %,
    // force to 0-100 %.
    void start(std::int32_t target, int speedPercent, int forcePercent, Clock::time_point now);

    struct State {
        std::int32_t position = 0;
        std::int16_t speed = 0;    // signed percent of full speed; 0 at rest
        std::int16_t current = 0;  // rises with the force while moving; the holding level on an object
        bool moving = false;
        bool holding = false;
    };
    State state(Clock::time_point now) const;

    // Current while moving and while holding an object, for a force in percent (0-100).
    static std::int16_t movingCurrent(int forcePercent);
    static std::int16_t holdingCurrent(int forcePercent);

private:
    std::optional<std::int32_t> objectAt_;
    std::int32_t from_ = 0;
    std::int32_t stopAt_ = 0;  // the target, or the object when it is in the way
    bool blocked_ = false;     // the motion ends on the object
    int direction_ = 0;        // +1 closing, -1 opening, 0 none
    int speed_ = 0;
    int force_ = 0;
    Clock::time_point startedAt_{};
};

}  // namespace zentravo::sim
