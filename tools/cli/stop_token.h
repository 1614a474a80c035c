#pragma once
// A request to stop the tool, made from Ctrl-C or a termination signal and checked by the
// commands that run until told otherwise (monitor, move --wait).

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zentravo::cli {

class StopToken {
public:
    using Clock = std::chrono::steady_clock;

    // Asks the command to stop and wakes any sleep; exitStatus is what the tool then returns.
    // The first request counts; returns false if one was already made.
    bool request(int exitStatus);
    bool requested() const;
    // The exit status of the first request (0 if none).
    int exitStatus() const;
    // Sleeps until the time or a stop request, whichever comes first; false on a stop.
    bool sleepUntil(Clock::time_point until) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    bool requested_ = false;
    int exitStatus_ = 0;
};

}  // namespace zentravo::cli
