#pragma once
// What the console pushes to its pages: one log of events, each a JSON object, read by every
// page from its own place. The log keeps the last kCapacity events, so its memory stays the same
// however long it runs and however slowly a page reads; a page that falls that far behind goes
// on from the oldest kept.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace zentravo::web {

class EventLog {
public:
    static constexpr std::size_t kCapacity = 4096;

    void push(std::string event);
    // The number the next event will get: a new page's place, from now on.
    std::uint64_t next() const;
    // The events after `place`, waiting up to `wait` for one; `place` moves past them. Empty
    // after the wait, or at once once closed.
    std::vector<std::string> since(std::uint64_t& place, std::chrono::milliseconds wait);
    // Wakes every reader for good: the program is ending.
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable added_;
    std::deque<std::string> events_;
    std::uint64_t first_ = 0;  // the number of events_.front()
    bool closed_ = false;
};

}  // namespace zentravo::web
