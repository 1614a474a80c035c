#pragma once

#include "args.h"
#include "stop_token.h"

namespace zentravo::cli {

// Connects, runs the command and returns the exit status: 0 success, 1 on a connection or
// device error, whose message has gone to standard error; on a stop request, the request's
// status once the command has stopped at its next check and the port is closed.
int execute(const Invocation& invocation, const StopToken& stop);

}  // namespace zentravo::cli
