#pragma once

#include "args.h"

namespace zentravo::cli {

// Connects, runs the command and returns the exit status: 0 success, 1 on a connection or
// device error, whose message has gone to standard error.
int execute(const Invocation& invocation);

}  // namespace zentravo::cli
