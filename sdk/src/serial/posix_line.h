#pragma once
// What POSIX leaves to each system: the speeds termios can name, and a driver's low-latency
// mode. One file per system implements these (posix_line_linux.cpp, posix_line_generic.cpp).

#include <termios.h>

namespace zentravo::serial {

// The termios constant for `baudRate` bit/s; false when the system has none.
bool speedConstant(int baudRate, speed_t& speed);

enum class LowLatency { unsupported, off, on };
// The driver's low-latency flag on the open line `fd`.
LowLatency lowLatencyOf(int fd);
// Sets or clears it; false when the driver refuses.
bool setLowLatencyOf(int fd, bool on);

}  // namespace zentravo::serial
