#pragma once
// What the tool does when a transaction fails. A reply that failed its check or never came is
// asked for again, up to --retries more times. A lost line, the port itself failing (an adapter
// unplugged, a controller restarted on the far end of a pseudo-terminal, a gateway that closed
// the connection), is closed by the polling commands and opened again at each following poll,
// with one line on standard error when it is lost and one when it is back, however long it
// stays away. It is back once a reply has come through it again: a port that opens to nothing
// that answers is not.

#include <exception>
#include <functional>

#include "stop_token.h"
#include "zentravo/bus.h"

namespace zentravo::cli {

enum class Failure {
    reply,     // a reply that failed its checks or did not come: worth asking again
    lostLine,  // the port failed a read, a write or its set-up, or its connection ended
    other,     // a Modbus exception, a refused argument, not a client error
};

// Sorts a failure by the client's error code.
Failure classify(const std::exception& failure);
// Whether a transaction that failed so got an answer from the far end.
bool answered(const std::exception& failure);

class Line {
public:
    // The line of `bus`, shared by every controller on it.
    Line(zentravo::Bus& bus, int retries, const app::StopToken& stop);

    // Runs one transaction (one call of a client on the bus), again after a reply failure up to the
    // retries, unless a stop has been asked for; throws the last failure, whose message then
    // ends with how many retries were made: "... (after 2 retries)". A lost line is back once
    // an attempt got an answer, even one that failed its checks.
    void run(const std::function<void()>& transaction);

    // For the commands that poll. Takes the failure of a poll: a lost line closes the port,
    // says so the first time, and returns true; any other failure returns false, for the
    // caller to report.
    bool lose(const std::exception& failure);
    // True when the port is open; while the line is lost, first opens it again if it can,
    // quietly if it cannot.
    bool reopen();
    // Lost, and nothing answered since: its "line back" is still to come.
    bool lost() const { return lost_; }
    // Lost, and the port not open again yet: no controller can be reached.
    bool away() const { return lost_ && !reopened_; }

private:
    // A transaction after a reopen was answered: the line is back.
    void through();

    zentravo::Bus& bus_;
    const int retries_;
    const app::StopToken& stop_;
    bool lost_ = false;
    bool reopened_ = false;
};

}  // namespace zentravo::cli
