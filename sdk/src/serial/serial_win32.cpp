// Windows serial layer: each operation is one call of the communications API on a handle
// opened for plain synchronous I/O, so the driver applies the timeouts itself.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <limits>

#include "serial_port.h"

namespace zentravo::serial {

namespace {

// "\\.\" opens a device by its name in the device namespace, the only way to reach COM10 and
// above; a name that already carries it is taken as it stands.
std::string devicePath(const std::string& portName)
{
    const std::string prefix = "\\\\.\\";
    if (portName.find(prefix) != std::string::npos) {
        return portName;
    }
    return prefix + portName;
}

// One call moves at most what a DWORD counts; the client's frames are far smaller.
DWORD callSize(std::size_t size)
{
    const std::size_t limit = std::numeric_limits<DWORD>::max();
    return static_cast<DWORD>(size < limit ? size : limit);
}

}  // namespace

struct Port::Native {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DCB dcb{};
};

Port::Port() : native_(std::make_unique<Native>()) {}

Port::~Port()
{
    close();
}

bool Port::isOpen() const
{
    return native_->handle != INVALID_HANDLE_VALUE;
}

bool Port::open(const std::string& portName)
{
    const std::string path = devicePath(portName);
    native_->handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (native_->handle == INVALID_HANDLE_VALUE) {
        lastError_ = GetLastError();
        return false;
    }
    return true;
}

bool Port::getState()
{
    native_->dcb = DCB{};
    native_->dcb.DCBlength = sizeof(DCB);
    return GetCommState(native_->handle, &native_->dcb) != FALSE;
}

bool Port::setState(int baudRate)
{
    if (baudRate <= 0) {
        return false;
    }
    DCB& dcb = native_->dcb;
    dcb.BaudRate = static_cast<DWORD>(baudRate);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    return SetCommState(native_->handle, &dcb) != FALSE;
}

bool Port::setTimeouts(const Timeouts& timeouts)
{
    COMMTIMEOUTS record{};
    record.ReadIntervalTimeout = timeouts.readIntervalMs;
    record.ReadTotalTimeoutMultiplier = timeouts.readTotalMultiplierMs;
    record.ReadTotalTimeoutConstant = timeouts.readTotalConstantMs;
    record.WriteTotalTimeoutMultiplier = timeouts.writeTotalMultiplierMs;
    record.WriteTotalTimeoutConstant = timeouts.writeTotalConstantMs;
    return SetCommTimeouts(native_->handle, &record) != FALSE;
}

// The communications API has no such request: a USB adapter's latency timer is a setting of
// its driver (Device Manager, port properties), so the port reads as before.
bool Port::setLowLatency(bool)
{
    return false;
}

void Port::purge()
{
    PurgeComm(native_->handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

Transfer Port::write(const std::uint8_t* data, std::size_t size)
{
    DWORD written = 0;
    const BOOL ok = WriteFile(native_->handle, data, callSize(size), &written, nullptr);
    return Transfer{ok != FALSE, written};
}

Transfer Port::read(std::uint8_t* buffer, std::size_t size)
{
    DWORD got = 0;
    const BOOL ok = ReadFile(native_->handle, buffer, callSize(size), &got, nullptr);
    return Transfer{ok != FALSE, got};
}

void Port::close()
{
    if (native_->handle == INVALID_HANDLE_VALUE) {
        return;
    }
    CloseHandle(native_->handle);
    native_->handle = INVALID_HANDLE_VALUE;
}

}  // namespace zentravo::serial
