#pragma once
// The line the tool adds after the client's connect failure line: what the OS error means for a
// serial port and what to try. One file per OS, as the numbers differ (POSIX errno, Windows
// GetLastError).

#include <string>

#include "zentravo/bus.h"

namespace zentravo::cli {

// For a serial port named `portName`; "" when there is nothing to add.
std::string connectHint(const std::string& portName, const ConnectFailure& failure);

}  // namespace zentravo::cli
