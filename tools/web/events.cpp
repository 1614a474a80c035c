/*
 * Keeps a bounded, numbered log of events that many readers follow at their own pace. A writer
 * appends under the mutex and wakes the waiting readers; a reader hands in its place and gets it
 * back moved past what it was given. Closing ends the waits.
 */
#include "events.h"

namespace zentravo::web {

void EventLog::push(std::string event)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        if (events_.size() > kCapacity) {
            // Dropping the front moves first_ along, so each kept event keeps its number: the
            // 4097th push drops event 0 and first_ becomes 1.
            events_.pop_front();
            ++first_;
        }
    }
    // Notified after the lock is released, so a woken reader need not wait for it.
    added_.notify_all();
}

std::uint64_t EventLog::next() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return first_ + events_.size();
}

std::vector<std::string> EventLog::since(std::uint64_t& place, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    added_.wait_for(lock, wait, [&] { return closed_ || place < first_ + events_.size(); });
    std::vector<std::string> out;
    if (closed_) {
        return out;
    }
    // A place of 10 with first_ at 50 goes on from 50; without this, place - first_ would wrap
    // round, being unsigned.
    if (place < first_) {
        place = first_;
    }
    for (std::uint64_t i = place - first_; i < events_.size(); ++i) {
        out.push_back(events_[i]);
    }
    place = first_ + events_.size();
    return out;
}

void EventLog::close()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    added_.notify_all();
}

bool EventLog::closed() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

}  // namespace zentravo::web
