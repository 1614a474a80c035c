#pragma once
// The serial port as a transport: the port named as on Windows ("COM3") or by its device path.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zentravo/transport.h"

namespace zentravo {

enum class Parity { none, even, odd };
enum class StopBits { one, two };

// RS-485 half duplex driven by the UART's driver (Linux TIOCSRS485): RTS high while sending,
// with delays around it. Where the driver has no such mode, connect fails and says so.
struct Rs485 {
    bool enabled = false;
    std::uint32_t delayBeforeSendMs = 0;
    std::uint32_t delayAfterSendMs = 0;
};

// 8 data bits always; everything not named here stays as the driver has it.
struct LineSettings {
    int baudRate = 115200;
    Parity parity = Parity::none;
    StopBits stopBits = StopBits::one;
    Rs485 rs485;
};

// Opens `portName` for exclusive use with `settings`.
std::unique_ptr<Transport> makeSerialTransport(const std::string& portName, const LineSettings& settings);
// At `baudRate` bit/s, 8 data bits, no parity, one stop bit, other line settings as found.
std::unique_ptr<Transport> makeSerialTransport(const std::string& portName, int baudRate);

// The speeds in bit/s the serial layer can set on this system, lowest first (POSIX: those its
// termios names). Empty on Windows, where any speed goes to the driver, which takes or refuses it
// at connect.
std::vector<int> serialSpeeds();

}  // namespace zentravo
