#pragma once
/// \file
/// The serial port as a transport: the port named as on Windows ("COM3") or by its device path.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zentravo/rtu_framing.h"
#include "zentravo/transport.h"

namespace zentravo {

/// The parity bit of each character.
enum class Parity {
    none,  ///< No parity bit (8N1).
    even,  ///< Even parity; a pseudo-terminal cannot carry it, so connect fails there.
    odd,   ///< Odd parity; likewise.
};
/// The stop bits of each character.
enum class StopBits {
    one,  ///< One stop bit.
    two,  ///< Two stop bits.
};

/// RS-485 half duplex driven by the UART's driver (Linux TIOCSRS485): RTS high while sending,
/// with delays around it. Where the driver has no such mode (and on Windows, where it is a
/// setting of the driver), connect fails with Errc::setStateFailed and says so.
struct Rs485 {
    bool enabled = false;                 ///< Off: the driver's RS-485 mode stays as found.
    std::uint32_t delayBeforeSendMs = 0;  ///< RTS delay before sending.
    std::uint32_t delayAfterSendMs = 0;   ///< RTS delay after sending.
};

/// 8 data bits always; everything not named here stays as the driver has it.
struct LineSettings {
    int baudRate = 115200;              ///< Line speed in bit/s; one the driver replaces fails connect.
    Parity parity = Parity::none;       ///< Parity; one the line cannot carry fails connect.
    StopBits stopBits = StopBits::one;  ///< Stop bits; read back after they are set.
    Rs485 rs485;                        ///< RS-485 direction control by the driver (Linux).
    /// The silence kept between a reply's last byte and the next request; see FrameSilence for
    /// what each risks.
    FrameSilence frameSilence = FrameSilence::fixed;
};

/// The serial port `portName` ("COM3", "/dev/ttyUSB0", "ttyUSB0") with `settings`, not yet
/// open: open() takes it for exclusive use, sets the line and reads it back, failing with the
/// step (Errc::openFailed, getStateFailed, setStateFailed) and the OS error. Does not throw.
std::unique_ptr<Transport> makeSerialTransport(const std::string& portName, const LineSettings& settings);
/// The same at `baudRate` bit/s, 8 data bits, no parity, one stop bit, other line settings as
/// found.
std::unique_ptr<Transport> makeSerialTransport(const std::string& portName, int baudRate);

/// The device the serial layer opens for `portName`: on Windows in the device namespace
/// ("\\.\COM3"); on Linux a name with a slash as given, "COMn" as /dev/ttyS(n-1), any other name
/// under /dev. Pure; safe from any thread.
std::string serialDevicePath(const std::string& portName);

/// The speeds in bit/s the serial layer can set on this system, lowest first (POSIX: those its
/// termios names). Empty on Windows, where any speed goes to the driver, which takes or refuses it
/// at connect. Pure; safe from any thread.
std::vector<int> serialSpeeds();

}  // namespace zentravo
