#pragma once
/// \file
/// A transport with a scripted controller behind it, all in memory, for tests of the layers
/// above on every platform.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zentravo/error.h"
#include "zentravo/transport.h"

namespace zentravo {

/// A scripted controller behind the Transport interface, in memory. Time is real (steady_clock):
/// each answer's bytes arrive at their due time, and a read waits for them, or for its timeouts,
/// exactly as a serial port would, sleeping on a condition variable in between.
///
/// As a Transport: open() gives a working line, also after a hang-up (a replugged adapter with
/// the controller still there), unless failOpen() says otherwise; on an open transport it starts
/// afresh. Bytes that come due while the transport is closed are lost. setTimeouts() fails
/// while closed, as a port's does. setLowLatency() changes nothing and returns false: there is
/// no latency timer here. A chunk arrives whole at its due time, at no line speed. No call
/// throws but what the responder throws.
///
/// Thread safety: distinct objects, safe. Shared objects: the inspection and fault calls (below
/// the Transport ones) are safe from any thread, also while a Transport call waits; the Transport
/// calls are made by one thread at a time. The responder runs on the thread that writes, without
/// the transport's lock, so it may use the inspection calls.
class MemoryTransport : public Transport {
public:
    using Clock = std::chrono::steady_clock;  ///< The clock of every due time.
    using Ms = std::chrono::milliseconds;     ///< Delays of the script.
    using Bytes = std::vector<std::uint8_t>;  ///< Bytes of a request or an answer.

    /// Bytes that arrive whole, `delay` after the previous chunk of the same answer (the first,
    /// after the request was written). A chunk without bytes is a pause.
    struct Chunk {
        Ms delay{0};  ///< After the previous chunk, or after the request for the first.
        Bytes bytes;  ///< What arrives; none: a pause.
    };

    /// What the controller does with one request.
    struct Answer {
        std::vector<Chunk> chunks;  ///< In order; none: silence.
        bool hangUp = false;        ///< The line breaks right after the last chunk.

        /// `frame` whole, `delay` after the request.
        static Answer bytes(Bytes frame, Ms delay = Ms(0));
        /// No answer at all.
        static Answer silence();
        /// `first` at once, then `rest` after `gap`.
        static Answer split(Bytes first, Ms gap, Bytes rest);
        /// `sentFirst` arrives after `delay`, then the line breaks: one chunk, empty or not.
        static Answer hangUpAfter(Bytes sentFirst = {}, Ms delay = Ms(0));
    };

    /// Called with the bytes of each write; each write is one request.
    using Responder = std::function<Answer(const Bytes& request)>;

    /// One request as written.
    struct Request {
        Bytes bytes;           ///< The bytes of the write.
        Clock::time_point at;  ///< When it was written.
    };

    /// Answers each request with `responder`, or with silence when it is empty.
    MemoryTransport(std::string name, Responder responder);
    /// Answers each request with the next answer of `script`; once it is used up, with
    /// `fallback`, or with silence when there is none.
    explicit MemoryTransport(std::string name, std::deque<Answer> script = {}, Responder fallback = nullptr);

    MemoryTransport(const MemoryTransport&) = delete;
    MemoryTransport& operator=(const MemoryTransport&) = delete;

    const std::string& name() const override { return name_; }
    std::chrono::nanoseconds frameSilence() const override { return frameSilence_; }
    OpenResult open() override;
    void close() override;
    bool isOpen() const override;
    bool setTimeouts(const Timeouts& timeouts) override;
    bool setLowLatency(bool on) override;
    /// Discards the bytes that have arrived and were not read. Bytes still due arrive later: a
    /// late answer comes after a purge, as on a real line.
    void purge() override;
    /// Completes at once: records the request, asks the script or responder for the answer and
    /// schedules its chunks. Fails at once while closed or hung up, or as failWrites() says.
    Transfer write(const std::uint8_t* data, std::size_t size) override;
    Transfer read(std::uint8_t* buffer, std::size_t size) override;
    /// Wakes a read sleeping for its bytes or timeouts; reads take what has arrived and return
    /// at once until clearInterrupt().
    void interrupt() override;
    void clearInterrupt() override;

    /// The silence the bus is to keep between a reply and the next request; none by default.
    void setFrameSilence(std::chrono::nanoseconds silence) { frameSilence_ = silence; }

    // Faults, each in force until changed.
    /// Every open() from now on fails at `step` (openFailed, getStateFailed or setStateFailed),
    /// with `osError` as its OS error; Errc::none lets opens succeed again.
    void failOpen(Errc step, unsigned long osError = 0);
    /// With `fail` set, every setTimeouts() from now on fails.
    void failSetTimeouts(bool fail);
    /// Every write from now on returns `result` instead, its count capped at the size written:
    /// {false, 0} for a broken write, {true, n} for one that stops short. Nothing of it reaches
    /// the controller: no request, no answer. std::nullopt lets writes succeed again.
    void failWrites(std::optional<Transfer> result);
    /// Breaks the line now: reads and writes fail at once, bytes still due never arrive.
    void hangUp();
    /// Bytes from outside any exchange, arriving `delay` from now.
    void inject(Bytes bytes, Ms delay = Ms(0));

    // Inspection.
    /// Every request written so far, in order.
    std::vector<Request> requests() const;
    /// The due times of the chunks of the n-th request's answer that have arrived so far (or
    /// came due while the transport was closed); none for a chunk cut off by a hang-up.
    std::vector<Clock::time_point> chunkTimes(std::size_t n) const;
    /// Waits until at least `count` requests have been written (true) or `limit` has passed.
    bool waitForRequests(std::size_t count, Ms limit) const;
    /// Waits until at least `count` answers have come whole (true) or `limit` has passed.
    /// Silence counts at once; an answer cut off by a hang-up never does.
    bool waitAnswered(std::size_t count, Ms limit) const;
    /// How many times purge() was called.
    std::size_t purges() const;
    /// How many times open() was called, failed ones included.
    std::size_t opens() const;
    /// The timeouts last set successfully.
    Timeouts timeouts() const;
    /// The argument of each setLowLatency() call, in order.
    std::vector<bool> lowLatencyCalls() const;

private:
    // Something due on the line at a time: bytes of an answer or injected, or an answer's end.
    struct Event {
        enum class Kind { chunk, injected, end } kind;
        std::size_t answer;  // index of the request, for chunk and end
        Bytes bytes;
        bool hangUp;  // end of an answer that breaks the line
    };
    struct Arrived {
        Clock::time_point at;
        Bytes bytes;
        std::size_t taken;
    };

    // Moves everything due by `now` onto the line, in order. Called under the lock before any
    // state change and any look at the line, so each event meets the state it would have met.
    void advance(Clock::time_point now) const;
    void breakLine(Clock::time_point at) const;
    void schedule(const Answer& answer, std::size_t index, Clock::time_point writtenAt);
    Clock::time_point nextDue() const;
    // Sleeps until `wake`, a notification, or a spurious wake-up; Clock::time_point::max() is no limit.
    void sleepUntil(std::unique_lock<std::mutex>& lock, Clock::time_point wake) const;

    const std::string name_;
    std::chrono::nanoseconds frameSilence_{0};
    std::deque<Answer> script_;
    const Responder responder_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;

    bool open_ = false;
    Timeouts timeouts_;
    Errc openFailure_ = Errc::none;
    unsigned long openFailureCode_ = 0;
    bool failSetTimeouts_ = false;
    bool interrupted_ = false;
    std::optional<Transfer> writeFailure_;
    std::vector<Request> requests_;
    std::size_t purges_ = 0;
    std::size_t opens_ = 0;
    std::vector<bool> lowLatencyCalls_;

    // The line moves on with time, whoever looks: advance() updates these from const calls too.
    mutable std::multimap<Clock::time_point, Event> due_;  // equal times keep their order
    mutable std::deque<Arrived> received_;
    mutable std::vector<std::vector<Clock::time_point>> chunkTimes_;
    mutable std::size_t answered_ = 0;
    mutable bool hungUp_ = false;
    mutable Clock::time_point hungUpAt_{};
};

}  // namespace zentravo
