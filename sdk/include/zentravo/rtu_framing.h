#pragma once
/// \file
/// The silence that ends a frame on a serial line, as a pure function of its speed.

#include <chrono>

namespace zentravo::rtu {

/// The line's silence that ends a frame at `baud` bit/s: 3.5 character times of 10 bits, and at
/// least 1.75 ms above 19200 bit/s, as Modbus over serial lines prescribes. Pure.
std::chrono::nanoseconds frameSilence(int baud);

}  // namespace zentravo::rtu
