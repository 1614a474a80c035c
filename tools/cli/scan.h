#pragma once
// zentravo scan: finds the controllers on a line by asking every address at every line setting
// named for its report block.

#include "args.h"
#include "stop_token.h"

namespace zentravo::cli {

// Prints a line for each controller that answers; returns 0 when one did, 1 when none did or
// the port could not be used, or the stop's status.
int scan(const Invocation& invocation, app::StopToken& stop);

}  // namespace zentravo::cli
