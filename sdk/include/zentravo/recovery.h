#pragma once
/// \file
/// What a program does when a transaction on a bus fails, the same in the tool, the bridge and
/// the Python package. A reply failure (ErrorKind::reply) is asked again, up to a number of
/// retries. A lost line (ErrorKind::line: an adapter unplugged, a controller restarted on the far
/// end of a pseudo-terminal, a gateway that closed the connection) closes the port, which is then
/// opened again with a bounded backoff; the line is back once a reply has come through it again,
/// since a port that opens to nothing that answers is not. The program hears of both through
/// callbacks, once each however long the line stays away, and says so in its own words.

#include <chrono>
#include <exception>
#include <functional>

#include "zentravo/bus.h"
#include "zentravo/error.h"

namespace zentravo {

/// Whether `failure` is a zentravo::Error of ErrorKind::line.
bool lineFailure(const std::exception& failure);
/// Whether a transaction that failed so got an answer from the far end: a Modbus exception, or a
/// reply that came but failed its checks; not silence, nor a request that did not all go out.
bool answered(const std::exception& failure);

/// What a Recovery does after a failure: its retries, its backoff, and whom it tells.
struct RecoveryOptions {
    using Clock = std::chrono::steady_clock;  ///< The clock of the backoff.

    /// How many times a transaction is run again after a reply failure.
    int retries = 0;
    /// The first attempt to open a lost line is made at once; each later one waits this, doubled
    /// after every attempt up to maxBackoff, so a line that stays away is not tried back to back.
    std::chrono::milliseconds firstBackoff{50};
    std::chrono::milliseconds maxBackoff{500};  ///< The longest wait between two attempts.
    /// Once it returns true, a failed transaction is not retried.
    std::function<bool()> stopRequested;
    /// Called when a line is lost, with the failure that took it; not again until it is back.
    std::function<void(const Error& failure)> onLineLost;
    /// Called when a reply came through a lost line again.
    std::function<void()> onLineBack;
    /// The time the backoff is measured by; the steady clock when empty.
    std::function<Clock::time_point()> clock;
};

/// The recovery of one bus, shared by every controller on it. Not thread-safe: one thread (the
/// one polling the line) uses it.
class Recovery {
public:
    /// The bus must outlive the recovery. A bus not connected yet is treated as a line lost
    /// before anything was said about it: reopen() opens it with the backoff, with no
    /// onLineLost, and onLineBack comes with its first reply.
    explicit Recovery(Bus& bus, RecoveryOptions options = {});

    /// Runs one transaction (one call of a client on the bus), again after a reply failure up
    /// to the retries, unless a stop has been requested, and rethrows the last failure; after
    /// retries its detail ends with how many were made: "... (after 2 retries)". Any attempt
    /// that got an answer, even one that failed its checks, brings a lost line back.
    void run(const std::function<void()>& transaction);

    /// Takes a failure: a lost line closes the port, calls onLineLost the first time, and
    /// returns true; any other failure returns false, for the caller to report.
    bool lose(const std::exception& failure);
    /// True when the port is open or, while the line is lost, was opened again now; false while
    /// the line is away, quietly, and also when the backoff does not allow an attempt yet.
    /// `failure` is why this recovery's last attempt failed (the one made now, or while the
    /// backoff holds, the one before it), whatever other callers of the bus saw since; code
    /// Errc::none when true.
    bool reopen(ConnectFailure& failure);
    /// As reopen(failure), for a caller that reports the line's state some other way.
    bool reopen();
    /// The longest wait between two attempts to open a lost line.
    std::chrono::milliseconds maxBackoff() const { return options_.maxBackoff; }
    /// Lost, and nothing answered since: its onLineBack is still to come.
    bool lost() const { return lost_; }
    /// Lost, and the port not open again yet: no controller can be reached.
    bool away() const { return lost_ && !reopened_; }

private:
    using Clock = RecoveryOptions::Clock;

    Clock::time_point now() const;
    // A transaction after a reopen was answered: the line is back.
    void through();

    Bus& bus_;
    const RecoveryOptions options_;
    bool lost_ = false;
    bool reopened_ = false;
    Clock::time_point nextAttempt_{};
    std::chrono::milliseconds backoff_{0};
    ConnectFailure attempt_;
};

/// When to ask again a controller that keeps failing. Each try at one that does not answer costs
/// its line the timeout and then the wait for a late answer (see Bus::readHoldingRegisters), and
/// no other controller of the line is asked meanwhile; so after a failure in a row it is skipped
/// for a backoff that doubles up to a bound, and the first answer ends it.
struct DeviceBackoffOptions {
    using Clock = std::chrono::steady_clock;  ///< The clock of the backoff.

    /// How many failures in a row are asked again at the next chance, as one lost reply is.
    int failuresBeforeBackoff = 1;
    /// The skip after the first failure beyond those, doubled after every later one.
    std::chrono::milliseconds firstBackoff{2100};
    std::chrono::milliseconds maxBackoff{33600};  ///< The longest skip.
    /// The time the backoff is measured by; the steady clock when empty.
    std::function<Clock::time_point()> clock;

    /// For a bus with the timeout base `timeoutSeconds`: the first skip is what a try at a
    /// controller that does not answer costs at most (twice the timeout base, and 100 ms for the
    /// reply's bytes and the line's quiet), the longest sixteen times that, so such a controller
    /// takes no more than one seventeenth of its line's time once the backoff has grown.
    static DeviceBackoffOptions forTimeout(double timeoutSeconds);
};

/// The backoff of one controller (its slave on a bus). Not thread-safe: one thread uses it.
class DeviceBackoff {
public:
    using Clock = DeviceBackoffOptions::Clock;  ///< The clock the backoff is measured by.

    /// A controller not yet failed, due at once.
    explicit DeviceBackoff(DeviceBackoffOptions options = {});

    /// Whether to ask the controller now: it has not failed beyond failuresBeforeBackoff in a
    /// row, or its skip has ended.
    bool due() const;
    /// Takes a failed transaction with the controller and returns whether it counted: a reply
    /// failure (ErrorKind::reply: no answer, or one that failed its checks) does; a Modbus
    /// exception is an answer and ends the backoff; a lost line is the line's, not the
    /// controller's, and so are the other kinds: neither counts nor ends it.
    bool failed(const std::exception& failure);
    /// The controller answered: it is due at once, and its failures start again from 0.
    void answered();
    /// Failures in a row since its last answer.
    int failures() const { return failures_; }
    /// Whether it is skipped until nextTry(): more than failuresBeforeBackoff failures in a row.
    bool backingOff() const { return failures_ > options_.failuresBeforeBackoff; }
    /// When it is due again; meaningful while backingOff().
    Clock::time_point nextTry() const { return nextTry_; }

private:
    Clock::time_point now() const;

    DeviceBackoffOptions options_;
    int failures_ = 0;
    Clock::time_point nextTry_{};
};

}  // namespace zentravo
