#pragma once
// The serial layer: the only place where the client meets the operating system.
// One implementation file per OS; each step below is one call of the Windows
// communications API, or its POSIX counterpart, so each failure maps to one step.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zentravo/transport.h"

namespace zentravo::serial {

using Timeouts = zentravo::Timeouts;
using Transfer = zentravo::Transfer;

// An open serial port, or none. Owns the OS handle and closes it on destruction.
class Port {
public:
    Port();
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Opens the named port for exclusive read and write. On failure the port stays closed
    // and lastError() holds the OS error code.
    bool open(const std::string& portName);
    unsigned long lastError() const { return lastError_; }

    // Reads the line's current settings into this port's settings record.
    bool getState();
    // Changes the record to `baudRate`, 8 data bits, no parity, one stop bit, keeping the
    // other settings as read, and applies it.
    bool setState(int baudRate);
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

    void close();
    bool isOpen() const;

private:
    struct Native;  // the OS handle and records, defined by each OS file
    std::unique_ptr<Native> native_;
    unsigned long lastError_ = 0;
};

}  // namespace zentravo::serial
