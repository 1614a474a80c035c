/*
 * Decides from polled position and speed when a servo's motion has ended, and how. Each
 * SettleWatch follows one motion, counting consecutive polls at standstill until there are enough
 * to settle it for good; motionState() then compares the resting position with target and start.
 * waitUntilSettled() drives a set of watches in rounds until they have settled, a stop is
 * requested or the time is up, while observeAt() and missedAt() serve callers that poll at their
 * own pace.
 */
#include "zentravo/motion.h"

#include <thread>
#include <utility>

#include "Zentravo_p_rtu_Servo.h"

namespace zentravo {

const char* motionStateName(MotionState state)
{
    switch (state) {
    case MotionState::moving:
        return "moving";
    case MotionState::reached:
        return "reached";
    case MotionState::blocked:
        return "blocked";
    case MotionState::past:
        return "past";
    }
    return "moving";
}

MotionState motionState(std::int32_t position, int speed, std::int32_t target, std::optional<std::int32_t> start)
{
    if (speed != 0) {
        return MotionState::moving;
    }
    // Widened first, because the difference of two 32-bit positions can overflow 32 bits.
    const long long remaining = static_cast<long long>(target) - position;
    if (remaining == 0) {
        return MotionState::reached;
    }
    if (!start) {
        return MotionState::blocked;
    }
    // The same sign means the target still lies ahead. With start 0 and target 100, resting at 90
    // leaves 10 to go, so blocked; resting at 105 leaves -5 against a travel of 100, so past.
    const long long travel = static_cast<long long>(target) - *start;
    return (remaining > 0) == (travel > 0) ? MotionState::blocked : MotionState::past;
}

SettleWatch::SettleWatch(std::int32_t start, std::int32_t target) : start_(start), target_(target), position_(start)
{
}

bool SettleWatch::observe(const Status& status)
{
    if (settled_) {
        return true;
    }
    if (status.speed != 0) {
        still_ = 0;
    } else if (still_ > 0 && status.position == position_) {
        // Only an unchanged position extends the run. A standstill poll at a new position counts
        // as the first of a new run: at speed 0, positions 50, 50, 51, 51 give 1, 2, 1, 2.
        ++still_;
    } else {
        still_ = 1;
    }
    position_ = status.position;
    current_ = status.current;
    settled_ = still_ >= kSettlePolls;
    return settled_;
}

// A poll without an answer breaks the run, so polls on either side of a gap never add up to a
// standstill. A settled watch stays settled.
void SettleWatch::missed()
{
    if (!settled_) {
        still_ = 0;
    }
}

// Thins out polls that come faster than kSettlePollInterval; otherwise a quick caller could
// collect kSettlePolls standstill readings within a moment. The time is stored only when the poll
// counts, so refused polls don't push the next one back.
bool SettleWatch::counts(std::chrono::steady_clock::time_point at)
{
    if (settled_ || (lastCounted_ && at - *lastCounted_ < kSettlePollInterval)) {
        return false;
    }
    lastCounted_ = at;
    return true;
}

bool SettleWatch::observeAt(const Status& status, std::chrono::steady_clock::time_point at)
{
    return counts(at) ? observe(status) : settled_;
}

void SettleWatch::missedAt(std::chrono::steady_clock::time_point at)
{
    if (counts(at)) {
        missed();
    }
}

MotionState SettleWatch::state() const
{
    // Speed 0 is certain here: only a poll at speed 0 can complete the run, and observe() stores
    // nothing after that.
    return settled_ ? motionState(position_, 0, target_, start_) : MotionState::moving;
}

bool SettleResult::anyBlocked() const
{
    for (const SettleWatch& motion : motions) {
        if (motion.state() == MotionState::blocked) {
            return true;
        }
    }
    return false;
}

SettleResult waitUntilSettled(const std::vector<Zentravo_p_rtu_Servo*>& servos, std::vector<SettleWatch> motions,
                              const SettleOptions& options)
{
    // Servos and motions are paired by index, and the sizes must match even when options.poll does
    // the reading.
    if (motions.size() != servos.size()) {
        throw Error(Errc::valueOutOfRange, "waitUntilSettled: " + std::to_string(servos.size()) + " controllers and " +
                                               std::to_string(motions.size()) + " motions");
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + options.timeout;
    SettleResult result;
    result.motions = std::move(motions);
    const auto stopped = [&] { return options.stop != nullptr && options.stop->requested(); };
    // Counts the unsettled watches, so that the end of a round needs no second pass. Watches that
    // arrive settled are never polled, and empty lists end as settled at once.
    std::size_t moving = 0;
    for (const SettleWatch& motion : result.motions) {
        moving += motion.settled() ? 0 : 1;
    }
    for (;;) {
        for (std::size_t i = 0; i < result.motions.size(); ++i) {
            SettleWatch& motion = result.motions[i];
            if (motion.settled()) {
                continue;
            }
            const std::optional<Status> status = options.poll ? options.poll(i) : servos[i]->readStatus();
            if (!status) {
                motion.missed();
                continue;
            }
            if (motion.observe(*status)) {
                --moving;
                if (options.onSettled) {
                    options.onSettled(i, motion);
                }
                // Checked right after the callback, which may itself have requested the stop: no
                // further servo is polled, and the end is reported as stopped even if this was the
                // last motion.
                if (stopped()) {
                    result.end = WaitEnd::stopped;
                    return result;
                }
            }
        }
        if (moving == 0) {
            result.end = WaitEnd::settled;
            return result;
        }
        if (options.onRound) {
            options.onRound(result.motions);
        }
        // Tested only after a full round, so even a timeout of zero polls each unsettled motion
        // once. The sleep below isn't shortened to the deadline, so the wait can overrun it by an
        // interval and a round.
        if (Clock::now() >= deadline) {
            result.end = WaitEnd::timedOut;
            return result;
        }
        const Clock::time_point next = Clock::now() + kSettlePollInterval;
        if (options.stop == nullptr) {
            std::this_thread::sleep_until(next);
        } else if (!options.stop->sleepUntil(next)) {
            result.end = WaitEnd::stopped;
            return result;
        }
    }
}

SettleResult waitUntilSettled(Zentravo_p_rtu_Servo& servo, const SettleWatch& motion, const SettleOptions& options)
{
    return waitUntilSettled(std::vector<Zentravo_p_rtu_Servo*>{&servo}, std::vector<SettleWatch>{motion}, options);
}

SettleResult moveAndWait(Zentravo_p_rtu_Servo& servo, const MotionBlock& motion, const SettleOptions& options)
{
    // Read before the move is commanded: afterwards the servo may already have left its start, and
    // the direction of travel that tells blocked from past would be unreliable.
    const std::int32_t start = servo.readPosition();
    servo.moveTo(motion.position, motion.speed, motion.force, motion.paramA, motion.paramB, true);
    return waitUntilSettled(servo, SettleWatch(start, motion.position), options);
}

}  // namespace zentravo
