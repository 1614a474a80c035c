#pragma once
// The serial port as a transport: the port named as on Windows ("COM3") or by its device path.

#include <memory>
#include <string>

#include "zentravo/transport.h"

namespace zentravo {

// Opens `portName` for exclusive use at `baudRate` bit/s, 8 data bits, no parity, one stop bit,
// other line settings as found.
std::unique_ptr<Transport> makeSerialTransport(const std::string& portName, int baudRate);

}  // namespace zentravo
