#include "recovery.h"

#include <string>

#include "zentravo/console.h"
#include "zentravo/error.h"

namespace zentravo::cli {

Failure classify(const std::exception& failure)
{
    const auto* error = dynamic_cast<const zentravo::Error*>(&failure);
    if (error == nullptr) {
        return Failure::other;
    }
    switch (error->code()) {
    case Errc::readFailed:
    case Errc::writeFailed:
    case Errc::setupFailed:
    case Errc::notConnected:  // a connection the peer closed
        return Failure::lostLine;
    case Errc::timeout:
    case Errc::writeIncomplete:
    case Errc::responseTooShort:
    case Errc::crc:
    case Errc::slaveMismatch:
    case Errc::lengthMismatch:
    case Errc::functionMismatch:
    case Errc::echoMismatch:
    case Errc::protocolMismatch:
        return Failure::reply;
    default:
        // The controller's own answer, an argument refused before sending: the same on every
        // attempt.
        return Failure::other;
    }
}

bool answered(const std::exception& failure)
{
    const auto* error = dynamic_cast<const zentravo::Error*>(&failure);
    if (error == nullptr) {
        return false;
    }
    // The controller's own answer, or a reply that came but failed its checks: not silence,
    // and not a request that did not all go out.
    const Errc code = error->code();
    return code == Errc::modbusException ||
           (classify(failure) == Failure::reply && code != Errc::timeout && code != Errc::writeIncomplete);
}

Line::Line(zentravo::Bus& bus, int retries, const app::StopToken& stop) : bus_(bus), retries_(retries), stop_(stop)
{
}

void Line::run(const std::function<void()>& transaction)
{
    for (int retry = 0;; ++retry) {
        try {
            transaction();
            through();
            return;
        } catch (const zentravo::Error& error) {
            const Failure failure = classify(error);
            if (answered(error)) {
                through();
            }
            if (failure != Failure::reply || stop_.requested()) {
                throw;
            }
            if (retry == retries_) {
                if (retries_ == 0) {
                    throw;
                }
                throw zentravo::Error(error.code(), error.detail() + " (after " + std::to_string(retries_) +
                                                        (retries_ == 1 ? " retry)" : " retries)"));
            }
        }
    }
}

bool Line::lose(const std::exception& failure)
{
    if (classify(failure) != Failure::lostLine) {
        return false;
    }
    if (!lost_) {
        zentravo::console::err(std::string("zentravo: line lost (") + failure.what() + "), reconnecting");
    }
    lost_ = true;
    reopened_ = false;
    bus_.disconnect();
    return true;
}

bool Line::reopen()
{
    if (!lost_ || reopened_) {
        return true;
    }
    // The bus's own connect, not the client's: that one prints each failure to open, once a
    // poll for as long as the line stays away.
    reopened_ = bus_.connect();
    return reopened_;
}

void Line::through()
{
    if (lost_ && reopened_) {
        zentravo::console::err("zentravo: line back");
        lost_ = false;
        reopened_ = false;
    }
}

}  // namespace zentravo::cli
