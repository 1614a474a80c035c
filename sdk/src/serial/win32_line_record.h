#pragma once
// The DCB the Windows serial layer applies, and what a read-back of it says the port refused;
// apart from the port itself, so that both can be checked without a port.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "serial_port.h"

namespace zentravo::serial {

// Changes `dcb`, as read from the port, to the speed, parity and stop bits of `settings` and 8
// data bits, with parity checked on input (fParity) when there is parity; the rest stays as
// read, so that 8N1 changes exactly the speed, ByteSize, Parity and StopBits. False for a speed
// of 0 or less.
bool makeLineRecord(const LineSettings& settings, DCB& dcb);

// What of the frame of `settings` (8 data bits, parity, stop bits) the port did not keep when
// GetCommState reads back `applied`, as connect's failure line says it; empty when it kept all
// of it.
std::string frameRefusal(const LineSettings& settings, const DCB& applied);

}  // namespace zentravo::serial
