#pragma once
// The device a port name stands for on Linux, apart from the serial layer so that the mapping
// can be checked against the table in docs/client.md without that device on the machine.

#include <string>

namespace zentravo::serial {

// A name with a slash is a path, opened as given; "COMn", n >= 1, is /dev/ttyS(n-1); any other
// name is a device under /dev.
std::string devicePath(const std::string& portName);

}  // namespace zentravo::serial
