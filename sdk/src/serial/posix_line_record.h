#pragma once
// The termios record the POSIX serial layer applies, and what a read-back of it or of the
// driver's RS-485 mode says the line refused; apart from the port itself, so that they can be
// checked without a serial device.

#include <termios.h>

#include <string>

#include "posix_line.h"
#include "serial_port.h"

namespace zentravo::serial {

// Changes `record`, as read from the line, to raw binary mode (no echo, no canonical input, no
// signals, no translation, no XON/XOFF, reads that return at once), 8 data bits, the speed,
// parity and stop bits of `settings`, with parity checked on input when there is parity,
// receiver on, modem control lines ignored; the rest, RTS/CTS flow control included, stays as
// read. False when termios names no such speed.
bool makeLineRecord(const LineSettings& settings, termios& record);

// What of the frame of `settings` (8 data bits, parity, stop bits) the line did not keep when
// it reads back `applied`, as connect's failure line says it; empty when it kept all of it.
// `pseudoTerminal`: the line is one, whose driver carries no parity.
std::string frameRefusal(const LineSettings& settings, const termios& applied, bool pseudoTerminal);

// What of the RS-485 mode `wanted` the driver did not keep when it reads back `took`, as
// connect's failure line says it; empty when it kept all of it.
std::string rs485Refusal(const Rs485Mode& wanted, const Rs485Mode& took);

}  // namespace zentravo::serial
