#pragma once
// The serial layer: the only place where the client meets the operating system.
// One implementation file per OS; each step below is one call of the Windows
// communications API, or its POSIX counterpart, so each failure maps to one step.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zentravo/serial_transport.h"
#include "zentravo/transport.h"

namespace zentravo::serial {

using Timeouts = zentravo::Timeouts;
using Transfer = zentravo::Transfer;
using LineSettings = zentravo::LineSettings;
using Parity = zentravo::Parity;
using StopBits = zentravo::StopBits;

// How the failure details name a setting: "even", "two stop bits".
inline const char* parityName(Parity parity)
{
    return parity == Parity::even ? "even" : parity == Parity::odd ? "odd" : "none";
}
inline const char* stopBitsName(StopBits stopBits)
{
    return stopBits == StopBits::two ? "two stop bits" : "one stop bit";
}

// The device Port::open opens for `portName`.
std::string devicePath(const std::string& portName);

// The speeds setState can set, lowest first; empty where any speed goes to the driver to take
// or refuse.
std::vector<int> settableSpeeds();

// An open serial port, or none. Owns the OS handle and closes it on destruction.
class Port {
public:
    Port();
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Opens the named port for exclusive read and write. On failure the port stays closed
    // and `osError` holds the OS error code.
    bool open(const std::string& portName, unsigned long& osError);

    // Reads the line's current settings into this port's settings record.
    bool getState();
    // Changes the record to the speed, parity and stop bits of `settings` and 8 data bits,
    // keeping the other settings as read, applies it and reads back that the line took it all;
    // then puts the driver in RS-485 mode when asked. With RS-485 off, the driver's mode stays
    // as found. On failure `detail` says what the line refused (e.g. "the line cannot carry
    // parity even: a pseudo-terminal has none"), or is empty when there is nothing to add.
    bool setState(const LineSettings& settings, std::string& detail);
    // `baudRate` bit/s, 8 data bits, no parity, one stop bit.
    bool setState(int baudRate)
    {
        LineSettings settings;
        settings.baudRate = baudRate;
        std::string detail;
        return setState(settings, detail);
    }
    bool setTimeouts(const Timeouts& timeouts);
    // Asks the driver to hand on received bytes at once instead of holding them for its
    // latency timer (a USB serial adapter's holds them up to 16 ms); false puts the driver's
    // setting back as found, as close() does. Returns false where the driver has no such mode,
    // which changes nothing else.
    bool setLowLatency(bool on);

    // Discards whatever waits in the driver's receive and transmit buffers.
    void purge();
    Transfer write(const std::uint8_t* data, std::size_t size);
    Transfer read(std::uint8_t* buffer, std::size_t size);
    // Transport::interrupt() and clearInterrupt(): the first from any thread, at any time.
    void interrupt();
    void clearInterrupt();
    // A read of `size` bytes that are all due (Transport::readExpected): on POSIX the driver
    // holds them back until all have come (VMIN), so a reply's rest costs one wake-up.
    Transfer readExpected(std::uint8_t* buffer, std::size_t size);
    // Transport::waitUntil(): returns at `at` or just after, never before.
    void waitUntil(std::chrono::steady_clock::time_point at);

    void close();
    bool isOpen() const;

private:
    struct Native;  // the OS handle and records, defined by each OS file
    std::unique_ptr<Native> native_;
};

}  // namespace zentravo::serial
