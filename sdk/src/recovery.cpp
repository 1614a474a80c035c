/*
 * Repeats failed transactions, tracks a lost line, and spaces out attempts at a line or device
 * that fails. Recovery::run() repeats a transaction on reply failures; a line failure passed to
 * lose() disconnects the bus, reopen() connects it again at growing intervals, and the loss ends
 * once a later run() gets an answer. DeviceBackoff separately counts failed replies: failed()
 * raises the count, answered() clears it, and due() tells whether to try now.
 */
#include "zentravo/recovery.h"

#include <algorithm>
#include <string>
#include <utility>

namespace zentravo {

namespace {

const Error* asError(const std::exception& failure)
{
    return dynamic_cast<const Error*>(&failure);
}

}  // namespace

bool lineFailure(const std::exception& failure)
{
    const Error* error = asError(failure);
    return error != nullptr && kindOf(error->code()) == ErrorKind::line;
}

// A garbled reply counts as an answer, since something came back; a timeout or an incomplete write
// does not.
bool answered(const std::exception& failure)
{
    const Error* error = asError(failure);
    if (error == nullptr) {
        return false;
    }
    const Errc code = error->code();
    const ErrorKind kind = kindOf(code);
    return kind == ErrorKind::device ||
           (kind == ErrorKind::reply && code != Errc::timeout && code != Errc::writeIncomplete);
}

Recovery::Recovery(Bus& bus, RecoveryOptions options)
    : bus_(bus), options_(std::move(options)), lost_(!bus.isConnected()), backoff_(options_.firstBackoff)
{
}

void Recovery::run(const std::function<void()>& transaction)
{
    for (int retry = 0;; ++retry) {
        try {
            transaction();
            through();
            return;
        } catch (const Error& error) {
            // Even an error about to be retried or thrown can prove that a reopened line works.
            if (answered(error)) {
                through();
            }
            if (kindOf(error.code()) != ErrorKind::reply || (options_.stopRequested && options_.stopRequested())) {
                throw;
            }
            // The count is of repeats: with 2 retries the transaction runs up to three times, and
            // the third failure gains " (after 2 retries)".
            if (retry == options_.retries) {
                if (options_.retries == 0) {
                    throw;
                }
                throw Error(error.code(), error.detail() + " (after " + std::to_string(options_.retries) +
                                              (options_.retries == 1 ? " retry)" : " retries)"));
            }
        }
    }
}

bool Recovery::lose(const std::exception& failure)
{
    if (!lineFailure(failure)) {
        return false;
    }
    // A reopened line that fails before any answer is still lost, so the callback is not repeated
    // and the backoff keeps growing.
    if (!lost_) {
        lost_ = true;
        nextAttempt_ = now();
        backoff_ = options_.firstBackoff;
        if (options_.onLineLost) {
            options_.onLineLost(*asError(failure));
        }
    }
    reopened_ = false;
    bus_.disconnect();
    return true;
}

bool Recovery::reopen(ConnectFailure& failure)
{
    if (!lost_ || reopened_) {
        failure = ConnectFailure{};
        return true;
    }
    const Clock::time_point at = now();
    if (at < nextAttempt_) {
        failure = attempt_;
        return false;
    }
    // Counted from before the connect. With a first backoff of 1 s and a bound of 4 s, attempts
    // are at least 1, 2, 4 and 4 s apart.
    nextAttempt_ = at + backoff_;
    backoff_ = std::min(backoff_ * 2, options_.maxBackoff);
    reopened_ = bus_.connect(attempt_);
    failure = attempt_;
    return reopened_;
}

bool Recovery::reopen()
{
    ConnectFailure failure;
    return reopen(failure);
}

Recovery::Clock::time_point Recovery::now() const
{
    return options_.clock ? options_.clock() : Clock::now();
}

void Recovery::through()
{
    if (lost_ && reopened_) {
        lost_ = false;
        reopened_ = false;
        backoff_ = options_.firstBackoff;
        if (options_.onLineBack) {
            options_.onLineBack();
        }
    }
}

// A timeout of 0.5 s gives a first backoff of 1100 ms and a bound of 17600 ms; a negative one
// counts as 0.
DeviceBackoffOptions DeviceBackoffOptions::forTimeout(double timeoutSeconds)
{
    using std::chrono::milliseconds;
    const auto base = static_cast<long long>(std::max(0.0, timeoutSeconds) * 1000.0 + 0.5);
    DeviceBackoffOptions options;
    options.firstBackoff = milliseconds(2 * base + 100);
    options.maxBackoff = options.firstBackoff * 16;
    return options;
}

DeviceBackoff::DeviceBackoff(DeviceBackoffOptions options) : options_(std::move(options)) {}

bool DeviceBackoff::due() const
{
    return !backingOff() || now() >= nextTry_;
}

// True when the failure was counted. A device error is an answer and clears the count; a line
// failure leaves it alone.
bool DeviceBackoff::failed(const std::exception& failure)
{
    const Error* error = asError(failure);
    if (error == nullptr) {
        return false;
    }
    const ErrorKind kind = kindOf(error->code());
    if (kind == ErrorKind::device) {
        answered();
        return false;
    }
    if (kind != ErrorKind::reply) {
        return false;
    }
    ++failures_;
    if (backingOff()) {
        // Doubled once per failure past the first backed off, stopping at the bound before
        // the shift could overflow.
        std::chrono::milliseconds skip = options_.firstBackoff;
        // With failuresBeforeBackoff 3 and firstBackoff 1100 ms, the sixth failure gives n = 2 and
        // a skip of 4400 ms.
        for (int n = failures_ - options_.failuresBeforeBackoff - 1; n > 0 && skip < options_.maxBackoff; --n) {
            skip *= 2;
        }
        nextTry_ = now() + std::min(skip, options_.maxBackoff);
    }
    return true;
}

void DeviceBackoff::answered()
{
    failures_ = 0;
}

DeviceBackoff::Clock::time_point DeviceBackoff::now() const
{
    return options_.clock ? options_.clock() : Clock::now();
}

}  // namespace zentravo
