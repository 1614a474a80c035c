#pragma once
// Turns Ctrl-C and termination requests into a StopToken request for the life of the object,
// so the tool ends through its normal path and the client closes the port (on Linux that
// clears the port's exclusive-use flag, which a killed process would leave set for the next
// non-root client). A second request while the first is being handled ends the process at once.
//
// Construct it first thing in main: on POSIX it blocks the signals, and threads started later
// inherit that mask.

#include <memory>

#include "stop_token.h"

namespace zentravo::cli {

// The exit statuses of a stop: 128 + the POSIX signal number, as a shell reports a process
// the signal ended.
constexpr int kInterruptedStatus = 130;  // SIGINT, Ctrl-C (and Ctrl-Break on Windows)
constexpr int kTerminatedStatus = 143;   // SIGTERM (console closed, logoff or shutdown on Windows)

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

}  // namespace zentravo::cli
