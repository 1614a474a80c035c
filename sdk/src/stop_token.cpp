/*
 * A stop flag under a mutex: the request that sets it returns true and wakes all sleepers, a
 * repeated one returns false.
 */
#include "zentravo/stop_token.h"

namespace zentravo {

bool StopToken::request()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (requested_) {
            return false;
        }
        requested_ = true;
    }
    wake_.notify_all();
    return true;
}

bool StopToken::requested() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
}

bool StopToken::sleepUntil(Clock::time_point until) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before waiting, so an earlier request ends the sleep at once; true
    // means the time ran out unstopped.
    return !wake_.wait_until(lock, until, [this] { return requested_; });
}

}  // namespace zentravo
