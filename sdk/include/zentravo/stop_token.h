#pragma once
/// \file
/// A request, made from any thread, that a wait end early (zentravo::waitUntilSettled).

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zentravo {

/// Set once, never cleared. Thread safety: every member may be called from any thread.
class StopToken {
public:
    using Clock = std::chrono::steady_clock;  ///< The clock of sleepUntil.

    /// Asks the waits that watch this token to end and wakes any sleepUntil. The first request
    /// counts; returns false if one was already made.
    bool request();
    /// Whether a stop has been asked for.
    bool requested() const;
    /// Sleeps until `until` or a stop request, whichever comes first; false on a stop.
    bool sleepUntil(Clock::time_point until) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    bool requested_ = false;
};

}  // namespace zentravo
