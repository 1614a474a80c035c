#pragma once
// The tool's use of the library's recovery (zentravo/recovery.h): --retries, a stop request
// ends the retries, and a line on standard error when the line is lost and one when it is back.
// The polling commands (monitor, move --wait) close a lost line and reopen it at their polls.

#include "stop_token.h"
#include "zentravo/recovery.h"

namespace zentravo::cli {

using Line = zentravo::Recovery;

RecoveryOptions recoveryOptions(int retries, const app::StopToken& stop);

}  // namespace zentravo::cli
