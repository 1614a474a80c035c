#pragma once
/// \file
/// The controller's motion rules: the ranges and defaults of a move, how a motion stands, when
/// it has settled, and a wait for one or several controllers to settle.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "zentravo/stop_token.h"

class Zentravo_p_rtu_Servo;

namespace zentravo {

struct Status;
struct MotionBlock;

/// A closed range of a move's value.
struct Range {
    long long low;   ///< The least value allowed.
    long long high;  ///< The greatest value allowed.
    /// Whether `value` lies within the range, its ends included.
    constexpr bool contains(long long value) const { return value >= low && value <= high; }
};

/// The target position: any signed 32-bit value.
constexpr Range kPositionRange{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
/// Speed and force, in percent.
constexpr Range kPercentRange{0, 100};
/// Motion parameters A and B: any unsigned 16-bit value.
constexpr Range kParamRange{0, std::numeric_limits<std::uint16_t>::max()};

/// A move's values where none is given.
constexpr int kDefaultSpeed = 50;   ///< Percent.
constexpr int kDefaultForce = 25;   ///< Percent.
constexpr int kDefaultParamA = 60;  ///< Motion parameter A.
constexpr int kDefaultParamB = 60;  ///< Motion parameter B.

/// How a motion stands.
enum class MotionState {
    moving,   ///< The reported speed is not 0.
    reached,  ///< At rest on the target.
    blocked,  ///< At rest short of the target, as stopped by an object.
    past,     ///< At rest beyond the target, on the far side from where the motion started.
};

/// "moving", "reached", "blocked" or "past".
const char* motionStateName(MotionState state);

/// How a motion toward `target` stands at a reading of `position` and `speed`. Short of the
/// target and past it differ only in where the motion started: without `start`, every rest off
/// the target is blocked.
MotionState motionState(std::int32_t position, int speed, std::int32_t target,
                        std::optional<std::int32_t> start = std::nullopt);

/// A motion has settled once this many polls in a row report speed 0 at the same position:
/// a single reading of speed 0 may fall on the turn of a motion.
constexpr int kSettlePolls = 3;
/// The pause between a wait's polls.
constexpr std::chrono::milliseconds kSettlePollInterval{100};

/// One motion, from `start` toward `target`, followed poll by poll until it settles.
class SettleWatch {
public:
    /// A motion that started at `start` and goes toward `target`; nothing read yet.
    SettleWatch(std::int32_t start, std::int32_t target);

    /// A poll's reading; once settled, readings change nothing. Returns settled().
    bool observe(const Status& status);
    /// A poll that got no reading (the line away): where it is meanwhile is not known, so the
    /// count of still polls starts again.
    void missed();
    /// For a watcher whose readings come faster than the wait's polls (a chart's samples, a
    /// bridge's status messages), or at any pace: a reading at `at` counts as a poll only once
    /// kSettlePollInterval has passed since the last one that counted, so that a settle spans
    /// the same time as the wait's whatever the pace. Returns settled().
    bool observeAt(const Status& status, std::chrono::steady_clock::time_point at);
    /// missed(), likewise counted only kSettlePollInterval after the last poll that counted.
    void missedAt(std::chrono::steady_clock::time_point at);

    /// Whether kSettlePolls readings in a row showed speed 0 at the same position.
    bool settled() const { return settled_; }
    /// Where the motion started.
    std::int32_t start() const { return start_; }
    /// Where the motion goes.
    std::int32_t target() const { return target_; }
    /// The last position read, the start before any reading.
    std::int32_t position() const { return position_; }
    /// The current of the last reading, 0 before any.
    int current() const { return current_; }
    /// moving until settled; then reached, blocked or past, by where it rests.
    MotionState state() const;

private:
    std::int32_t start_;
    std::int32_t target_;
    std::int32_t position_;
    int current_ = 0;
    int still_ = 0;
    bool settled_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastCounted_;

    bool counts(std::chrono::steady_clock::time_point at);
};

/// How a wait ended.
enum class WaitEnd { settled, timedOut, stopped };

/// What a wait does besides polling each controller's status (readStatus).
struct SettleOptions {
    /// Past this much time after its start, the wait ends timedOut at the end of a round.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
    /// A request on it ends the wait stopped, within a poll's time.
    const StopToken* stop = nullptr;
    /// Takes the reading of controller `index` in place of its readStatus(), as for a retry or
    /// recovery rule of the caller's; empty when it got none, which the watch counts as missed.
    std::function<std::optional<Status>(std::size_t index)> poll;
    /// Called as each controller settles, in the order they do.
    std::function<void(std::size_t index, const SettleWatch& motion)> onSettled;
    /// Called after each round that leaves a controller unsettled, with every motion.
    std::function<void(const std::vector<SettleWatch>& motions)> onRound;
};

/// How a wait ended and where each motion stood then, in the order of the controllers given.
struct SettleResult {
    WaitEnd end = WaitEnd::settled;   ///< Settled, timed out or stopped.
    std::vector<SettleWatch> motions;  ///< Each controller's motion as it stood at the end.

    /// Whether a motion settled short of its target.
    bool anyBlocked() const;
};

/// Polls each controller of `servos` in turn, a round every kSettlePollInterval, until each of
/// `motions` (one per controller, the same order) has settled, the timeout has passed or a stop
/// is requested. The controllers may share one bus: the polls take their turns on it.
/// \throws zentravo::Error with Errc::valueOutOfRange, before any poll, when `motions` and
///         `servos` differ in size.
/// \throws zentravo::Error of a failed readStatus (when no `poll` is given), or what `poll`
///         and the callbacks throw; the wait ends there.
SettleResult waitUntilSettled(const std::vector<Zentravo_p_rtu_Servo*>& servos, std::vector<SettleWatch> motions,
                              const SettleOptions& options = {});
/// The same for one controller.
SettleResult waitUntilSettled(Zentravo_p_rtu_Servo& servo, const SettleWatch& motion,
                              const SettleOptions& options = {});
/// Reads the position, starts `motion` (moveTo with the trigger, which writes its line to the
/// sink) and waits for it to settle.
/// \throws zentravo::Error as readPosition, moveTo and waitUntilSettled.
SettleResult moveAndWait(Zentravo_p_rtu_Servo& servo, const MotionBlock& motion, const SettleOptions& options = {});

}  // namespace zentravo
