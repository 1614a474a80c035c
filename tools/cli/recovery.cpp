#include "recovery.h"

#include <stdexcept>
#include <utility>

#include "zentravo/console.h"
#include "zentravo/serial_port.h"

namespace zentravo::cli {

namespace {

const std::string kClientPrefix = "Zentravo_p_rtu_Servo Error: ";

bool startsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

}  // namespace

Failure classify(const std::string& message)
{
    if (!startsWith(message, kClientPrefix)) {
        return Failure::other;
    }
    const std::string detail = message.substr(kClientPrefix.size());
    if (startsWith(detail, "Read failed") || startsWith(detail, "Write failed")) {
        return Failure::lostLine;
    }
    // The controller's own answer, an argument the client refused before sending, and a
    // client without a port are the same on every attempt.
    if (startsWith(detail, "Modbus exception") || startsWith(detail, "Not connected") ||
        detail.find("out of range") != std::string::npos) {
        return Failure::other;
    }
    return Failure::reply;
}

Line::Line(Zentravo_p_rtu_Servo& servo, std::string portName, int retries, const StopToken& stop)
    : servo_(servo), portName_(std::move(portName)), retries_(retries), stop_(stop)
{
}

void Line::run(const std::function<void()>& transaction)
{
    for (int retry = 0;; ++retry) {
        try {
            transaction();
            through();
            return;
        } catch (const std::runtime_error& error) {
            const Failure failure = classify(error.what());
            if (failure != Failure::lostLine) {
                through();
            }
            if (failure != Failure::reply || stop_.requested()) {
                throw;
            }
            if (retry == retries_) {
                if (retries_ == 0) {
                    throw;
                }
                throw std::runtime_error(std::string(error.what()) + " (after " + std::to_string(retries_) +
                                         (retries_ == 1 ? " retry)" : " retries)"));
            }
        }
    }
}

bool Line::lose(const std::exception& failure)
{
    if (classify(failure.what()) != Failure::lostLine) {
        return false;
    }
    if (!lost_) {
        zentravo::console::err(std::string("zentravo: line lost (") + failure.what() + "), reconnecting");
    }
    lost_ = true;
    reopened_ = false;
    servo_.disconnect();
    return true;
}

bool Line::reopen()
{
    if (!lost_ || reopened_) {
        return true;
    }
    // The client's connect prints each failure to open; a line that stays away would print one
    // at every poll. A trial open of our own fails quietly, and the client tries only once the
    // port opens.
    zentravo::serial::Port trial;
    if (!trial.open(portName_)) {
        return false;
    }
    trial.close();
    reopened_ = servo_.connect();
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
