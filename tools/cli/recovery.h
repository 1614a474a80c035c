#pragma once
// What the tool does when a transaction fails. A reply that failed its check or never came is
// asked for again, up to --retries more times. A lost line, the port itself failing (an adapter
// unplugged, a controller restarted on the far end of a pseudo-terminal), is closed by the
// polling commands and opened again at each following poll, with one line on standard error
// when it is lost and one when it is back, however long it stays away.

#include <exception>
#include <functional>

#include "stop_token.h"
#include "zentravo/bus.h"

namespace zentravo::cli {

enum class Failure {
    reply,     // a reply that failed its checks or did not come: worth asking again
    lostLine,  // the port failed a read, a write or its set-up: nothing more goes through it
    other,     // a Modbus exception, a refused argument, no connection, not a client error
};

// Sorts a failure by the client's error code.
Failure classify(const std::exception& failure);

class Line {
public:
    // The line of `bus`, shared by every controller on it.
    Line(zentravo::Bus& bus, int retries, const StopToken& stop);

    // Runs one transaction (one call of a client on the bus), again after a reply failure up to the
    // retries, unless a stop has been asked for; throws the last failure, whose message then
    // ends with how many retries were made: "... (after 2 retries)".
    void run(const std::function<void()>& transaction);

    // For the commands that poll. Takes the failure of a poll: a lost line closes the port,
    // says so the first time, and returns true; any other failure returns false, for the
    // caller to report.
    bool lose(const std::exception& failure);
    // True when the port is open; while the line is lost, first opens it again if it can,
    // quietly if it cannot.
    bool reopen();
    bool lost() const { return lost_; }

private:
    // A transaction after a reopen got through to the controller, or was answered: the line
    // is back.
    void through();

    zentravo::Bus& bus_;
    const int retries_;
    const StopToken& stop_;
    bool lost_ = false;
    bool reopened_ = false;
};

}  // namespace zentravo::cli
