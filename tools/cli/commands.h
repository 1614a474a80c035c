#pragma once

#include <exception>
#include <string>

#include "args.h"
#include "stop_token.h"
#include "zentravo/bus.h"

namespace zentravo::cli {

// move --wait: a motion stopped short of its target (blocked, as by an object).
constexpr int kBlockedStatus = 3;

// Connects, runs the command and returns the exit status: 0 success, 1 on a connection or
// device error (kBlockedStatus for a blocked move --wait), whose message has gone to standard error; on a stop request, the request's
// status once the command has stopped at its next check and the port is closed. A line that
// standard output did not take is such a request (see checkOutput).
int execute(const Invocation& invocation, app::StopToken& stop);

// After lines went to standard output: if it failed them, asks the command to stop, with
// app::kBrokenPipeStatus when its reader has gone (as SIGPIPE would have ended the tool), otherwise
// with 1 and a message on standard error.
void checkOutput(app::StopToken& stop);

// "zentravo: " and `message`, on standard error.
void fail(const std::string& message);
// A failure as the tool prints it: a client error as zentravo::describe gives it, with a
// slave's exception code and its meaning, anything else its what().
std::string errorText(const std::exception& failure);
// After the connect failure line of `portName`: what its OS error means and what to try, on a
// line of its own, when there is something to say.
void hintAfter(const std::string& portName, const ConnectFailure& failure);
// Writes a line of the command's output. One that standard output did not take ends the
// command as a stop would: its reader has gone (141, as SIGPIPE would have), or the write
// failed otherwise (1); nothing written after it would be seen.
void say(const std::string& line, app::StopToken& stop);

}  // namespace zentravo::cli
