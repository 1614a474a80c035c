#pragma once
// Turns Ctrl-C, termination, hang-up and broken-pipe signals into a StopToken request for the
// life of the object, so the program ends through its normal path and the client closes the port
// (on Linux that clears the port's exclusive-use flag, which a killed process would leave set
// for the next non-root client). A second request while the first is being handled ends the
// process at once.
//
// Construct it first thing in main: on POSIX it blocks the signals, and threads started later
// inherit that mask. With SIGPIPE blocked, a write to a pipe nobody reads fails with EPIPE
// instead of killing the program; standardOutputClosed tells the program so.

#include <memory>

#include "stop_token.h"

namespace zentravo::app {

// The exit statuses of a stop: 128 + the POSIX signal number, as a shell reports a process
// the signal ended.
constexpr int kHangUpStatus = 129;       // SIGHUP (the console window closed on Windows)
constexpr int kInterruptedStatus = 130;  // SIGINT, Ctrl-C (and Ctrl-Break on Windows)
constexpr int kBrokenPipeStatus = 141;   // SIGPIPE, or standard output's reader gone
constexpr int kTerminatedStatus = 143;   // SIGTERM (logoff or shutdown on Windows)

class InterruptGuard {
public:
    explicit InterruptGuard(StopToken& stop);
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

// After a write to standard output failed: whether it failed because nothing reads it any
// more (a pipe or socket closed at the other end), rather than for another reason such as a
// full disk.
bool standardOutputClosed();

}  // namespace zentravo::app
