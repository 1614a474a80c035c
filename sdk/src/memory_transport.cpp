// The line is a schedule of events in time. Nothing runs in the background: whoever looks at the
// line first moves every event whose time has come onto it, at the time it was due, so what a
// read returns depends on the script alone, not on how late a loaded machine wakes it up.

#include "zentravo/memory_transport.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace zentravo {

namespace {

using Clock = MemoryTransport::Clock;

// Stands both for "no deadline" and for "nothing scheduled", so std::min with a real time picks
// the real one.
constexpr Clock::time_point kNever = Clock::time_point::max();

// `from` + `ms`, or kNever where the sum would not fit the clock.
Clock::time_point after(Clock::time_point from, std::uint64_t ms)
{
    // Comparing against the room left, instead of adding first, keeps the sum from overflowing.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(kNever - from).count();
    if (ms >= static_cast<std::uint64_t>(room)) {
        return kNever;
    }
    return from + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

}  // namespace

MemoryTransport::Answer MemoryTransport::Answer::bytes(Bytes frame, Ms delay)
{
    Answer answer;
    answer.chunks.push_back({delay, std::move(frame)});
    return answer;
}

// An answer without chunks still gets an end event at the time of the write, so waitAnswered()
// counts it at once.
MemoryTransport::Answer MemoryTransport::Answer::silence()
{
    return {};
}

// The gap runs from the first part, which is due the moment the request is written.
MemoryTransport::Answer MemoryTransport::Answer::split(Bytes first, Ms gap, Bytes rest)
{
    Answer answer;
    answer.chunks.push_back({Ms(0), std::move(first)});
    answer.chunks.push_back({gap, std::move(rest)});
    return answer;
}

// The line breaks at the end event, due at the same time as the bytes but queued after them, so a
// reader still gets those bytes before the failure.
MemoryTransport::Answer MemoryTransport::Answer::hangUpAfter(Bytes sentFirst, Ms delay)
{
    Answer answer;
    answer.chunks.push_back({delay, std::move(sentFirst)});
    answer.hangUp = true;
    return answer;
}

MemoryTransport::MemoryTransport(std::string name, Responder responder)
    : name_(std::move(name)), responder_(std::move(responder))
{
}

MemoryTransport::MemoryTransport(std::string name, std::deque<Answer> script, Responder fallback)
    : name_(std::move(name)), script_(std::move(script)), responder_(std::move(fallback))
{
}

OpenResult MemoryTransport::open()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Runs while open_ still has its old value, so bytes that came due while the port was closed
    // are dropped. Events still to come stay scheduled and can arrive after the reopening.
    advance(Clock::now());
    ++opens_;
    open_ = false;
    received_.clear();
    // A failed open counts in opens_ and leaves the port closed; a hang-up is forgotten only when
    // opening succeeds.
    if (openFailure_ != Errc::none) {
        return {openFailure_, openFailureCode_, {}};
    }
    open_ = true;
    hungUp_ = false;
    return {};
}

void MemoryTransport::close()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    advance(Clock::now());
    open_ = false;
    received_.clear();
}

bool MemoryTransport::isOpen() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

bool MemoryTransport::setTimeouts(const Timeouts& timeouts)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || failSetTimeouts_) {
        return false;
    }
    timeouts_ = timeouts;
    return true;
}

bool MemoryTransport::setLowLatency(bool on)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    lowLatencyCalls_.push_back(on);
    return false;
}

void MemoryTransport::purge()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Bytes already due must be moved in first, or they would survive the purge and turn up in the
    // next read.
    advance(Clock::now());
    ++purges_;
    received_.clear();
}

// Records the request, takes its answer from the script or else from the responder, and schedules
// that answer from the time of the write. Writes that fail or are empty return earlier, so they
// are not recorded and use up no script entry.
Transfer MemoryTransport::write(const std::uint8_t* data, std::size_t size)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    advance(now);
    if (!open_ || hungUp_) {
        return {false, 0};
    }
    if (writeFailure_) {
        return {writeFailure_->ok, std::min(writeFailure_->count, size)};
    }
    if (size == 0) {
        return {true, 0};
    }
    Bytes request(data, data + size);
    // requests_ and chunkTimes_ grow together under the lock, so this index is valid in both.
    const std::size_t index = requests_.size();
    requests_.push_back({request, now});
    chunkTimes_.emplace_back();
    Answer answer;
    const bool scripted = !script_.empty();
    if (scripted) {
        answer = std::move(script_.front());
        script_.pop_front();
    }
    // The responder runs unlocked so that it can call this transport itself; the mutex would
    // otherwise be locked twice by one thread. Threads in waitForRequests() also see the request
    // before its answer is decided.
    lock.unlock();
    changed_.notify_all();
    if (!scripted && responder_) {
        answer = responder_(request);
    }
    lock.lock();
    // Delays count from `now`, taken at the start of the write, so time spent in the responder
    // does not postpone the answer.
    schedule(answer, index, now);
    lock.unlock();
    changed_.notify_all();
    return {true, size};
}

// Collects bytes until the buffer is full, a time limit passes, the line breaks or interrupt() is
// called. Running out of time is not a failure: ok stays true and count tells how much came.
Transfer MemoryTransport::read(std::uint8_t* buffer, std::size_t size)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!open_) {
        return {false, 0};
    }
    const Clock::time_point start = Clock::now();
    const Timeouts& t = timeouts_;
    // With a multiplier of 2, a constant of 50 and 10 bytes wanted, the total is 70 ms. A total of
    // 0 means no deadline. Limits are worked out before the lock is first released, so
    // setTimeouts() during a wait affects only later reads.
    const std::uint64_t totalMs = static_cast<std::uint64_t>(t.readTotalMultiplierMs) * size + t.readTotalConstantMs;
    const Clock::time_point deadline = totalMs > 0 ? after(start, totalMs) : kNever;
    const Ms interval(t.readIntervalMs);
    Clock::time_point lastByte{};
    Transfer result{true, 0};
    // When this read gives up, as far as the bytes taken so far tell.
    const auto limit = [&] {
        // The interval applies only once a byte has been taken. With an interval of 50 ms and the
        // last byte at 100 ms, a chunk due at 149 ms is still taken, while one due at 150 ms is
        // left for the next read.
        if (result.count > 0 && interval.count() > 0) {
            return std::min(deadline, lastByte + interval);
        }
        return deadline;
    };
    while (result.count < size) {
        const Clock::time_point now = Clock::now();
        advance(now);
        // Bytes count when they arrived before the limit, however late this thread woke up.
        while (result.count < size && !received_.empty() && received_.front().at < limit()) {
            Arrived& arrived = received_.front();
            // A chunk larger than the space left is taken in part; `taken` remembers where the
            // next read goes on.
            const std::size_t n = std::min(size - result.count, arrived.bytes.size() - arrived.taken);
            std::copy_n(arrived.bytes.begin() + static_cast<std::ptrdiff_t>(arrived.taken), n, buffer + result.count);
            arrived.taken += n;
            result.count += n;
            // Bytes waiting before the read started start its interval when it takes them.
            lastByte = std::max(arrived.at, start);
            if (arrived.taken == arrived.bytes.size()) {
                received_.pop_front();
            }
        }
        if (result.count == size) {
            break;
        }
        const Clock::time_point end = limit();
        // A break is reported only after the bytes that arrived before it are used up, and only if
        // it came before the limit; otherwise the read ends as a timeout.
        if (hungUp_ && received_.empty() && hungUpAt_ < end) {
            result.ok = false;
            break;
        }
        // Checked after taking bytes, so an interrupted read still returns what had arrived. The
        // flag stays set until clearInterrupt(), and until then reads do not wait.
        if (now >= end || interrupted_) {
            break;
        }
        // No other thread delivers due events, so the reader must wake itself for the next one.
        sleepUntil(lock, std::min(end, nextDue()));
    }
    return result;
}

void MemoryTransport::interrupt()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so a reader cannot miss it between its check and its sleep.
        interrupted_ = true;
    }
    changed_.notify_all();
}

void MemoryTransport::clearInterrupt()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = false;
}

// Errc::none makes open() succeed again. A step that is not accepted throws before the earlier
// setting is touched.
void MemoryTransport::failOpen(Errc step, unsigned long osError)
{
    if (step != Errc::none && step != Errc::openFailed && step != Errc::getStateFailed &&
        step != Errc::setStateFailed) {
        throw std::invalid_argument("MemoryTransport " + name_ + ": open() fails only at openFailed, "
                                    "getStateFailed or setStateFailed, not at " + zentravo::name(step));
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    openFailure_ = step;
    openFailureCode_ = osError;
}

void MemoryTransport::failSetTimeouts(bool fail)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    failSetTimeouts_ = fail;
}

void MemoryTransport::failWrites(std::optional<Transfer> result)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    writeFailure_ = result;
}

void MemoryTransport::hangUp()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = Clock::now();
        // Delivers what is due by now before breakLine() clears the schedule.
        advance(now);
        breakLine(now);
    }
    changed_.notify_all();
}

void MemoryTransport::inject(Bytes bytes, Ms delay)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = Clock::now();
        advance(now);
        // Bytes injected into a broken line are dropped. They belong to no request, so they appear
        // in neither chunkTimes_ nor answered_.
        if (!hungUp_) {
            due_.emplace(now + std::max(delay, Ms(0)), Event{Event::Kind::injected, 0, std::move(bytes), false});
        }
    }
    changed_.notify_all();
}

std::vector<MemoryTransport::Request> MemoryTransport::requests() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<Clock::time_point> MemoryTransport::chunkTimes(std::size_t n) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    advance(Clock::now());
    return n < chunkTimes_.size() ? chunkTimes_[n] : std::vector<Clock::time_point>{};
}

// Needs no advance(): requests_ grows only in write(), which notifies.
bool MemoryTransport::waitForRequests(std::size_t count, Ms limit) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// Counts answers whose end event has come due. Answers cut off by a break lose that event and are
// never counted, so waiting for them runs to the limit.
bool MemoryTransport::waitAnswered(std::size_t count, Ms limit) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    const Clock::time_point end = after(Clock::now(), static_cast<std::uint64_t>(std::max(limit, Ms(0)).count()));
    for (;;) {
        const Clock::time_point now = Clock::now();
        advance(now);
        if (answered_ >= count) {
            return true;
        }
        if (now >= end) {
            return false;
        }
        sleepUntil(lock, std::min(end, nextDue()));
    }
}

std::size_t MemoryTransport::purges() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return purges_;
}

std::size_t MemoryTransport::opens() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

Timeouts MemoryTransport::timeouts() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return timeouts_;
}

std::vector<bool> MemoryTransport::lowLatencyCalls() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return lowLatencyCalls_;
}

// Applies due events in time order, stamped with their due time instead of `now`. The caller must
// hold the mutex.
void MemoryTransport::advance(Clock::time_point now) const
{
    while (!due_.empty() && due_.begin()->first <= now) {
        // Taken out of the schedule before it is handled, because breakLine() clears due_ while
        // `event` is still in use.
        auto node = due_.extract(due_.begin());
        const Clock::time_point at = node.key();
        Event& event = node.mapped();
        switch (event.kind) {
        case Event::Kind::chunk:
            chunkTimes_[event.answer].push_back(at);
            break;
        case Event::Kind::end:
            ++answered_;
            if (event.hangUp) {
                breakLine(at);
            }
            break;
        case Event::Kind::injected:
            break;
        }
        // A closed port takes nothing in; a pause brings nothing.
        if (open_ && !event.bytes.empty()) {
            received_.push_back({at, std::move(event.bytes), 0});
        }
    }
}

void MemoryTransport::breakLine(Clock::time_point at) const
{
    // The first break keeps its time; a later one changes nothing.
    if (hungUp_) {
        return;
    }
    hungUp_ = true;
    hungUpAt_ = at;
    due_.clear();
}

void MemoryTransport::schedule(const Answer& answer, std::size_t index, Clock::time_point writtenAt)
{
    if (hungUp_) {
        return;  // the line broke while the responder was deciding
    }
    // All delays are checked before anything is scheduled, so a throw never leaves half an answer
    // behind.
    for (const Chunk& chunk : answer.chunks) {
        if (chunk.delay < Ms(0)) {
            throw std::invalid_argument("MemoryTransport " + name_ + ": a chunk's delay is negative (" +
                                        std::to_string(chunk.delay.count()) + " ms)");
        }
    }
    Clock::time_point at = writtenAt;
    for (const Chunk& chunk : answer.chunks) {
        // Delays add up: chunks with delays of 0, 20 and 30 ms are due 0, 20 and 50 ms after the
        // write.
        at += chunk.delay;
        due_.emplace(at, Event{Event::Kind::chunk, index, chunk.bytes, false});
    }
    due_.emplace(at, Event{Event::Kind::end, index, {}, answer.hangUp});
}

Clock::time_point MemoryTransport::nextDue() const
{
    return due_.empty() ? kNever : due_.begin()->first;
}

void MemoryTransport::sleepUntil(std::unique_lock<std::mutex>& lock, Clock::time_point wake) const
{
    // An untimed wait avoids passing the clock's maximum to wait_until, where conversion between
    // clocks can overflow. Either wait may return early, so callers check their condition again in
    // a loop.
    if (wake == kNever) {
        changed_.wait(lock);
    } else {
        changed_.wait_until(lock, wake);
    }
}

}  // namespace zentravo
