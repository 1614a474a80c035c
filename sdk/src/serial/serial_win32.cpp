// Windows serial layer: each operation is one call of the communications API on a handle
// opened for plain synchronous I/O, so the driver applies the timeouts itself.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "serial_port.h"
#include "win32_line_record.h"

namespace zentravo::serial {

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

namespace {

// One call moves at most what a DWORD counts; the client's frames are far smaller.
DWORD callSize(std::size_t size)
{
    const std::size_t limit = std::numeric_limits<DWORD>::max();
    return static_cast<DWORD>(size < limit ? size : limit);
}

std::string dcbParityName(BYTE parity)
{
    switch (parity) {
    case NOPARITY: return "none";
    case EVENPARITY: return "even";
    case ODDPARITY: return "odd";
    case MARKPARITY: return "mark";
    case SPACEPARITY: return "space";
    default: return "Parity " + std::to_string(parity);
    }
}

std::string dcbStopBitsName(BYTE stopBits)
{
    switch (stopBits) {
    case ONESTOPBIT: return "one stop bit";
    case ONE5STOPBITS: return "1.5 stop bits";
    case TWOSTOPBITS: return "two stop bits";
    default: return "StopBits " + std::to_string(stopBits);
    }
}

BYTE dcbParity(Parity parity)
{
    return parity == Parity::even ? EVENPARITY : parity == Parity::odd ? ODDPARITY : NOPARITY;
}

BYTE dcbStopBits(StopBits stopBits)
{
    return stopBits == StopBits::two ? TWOSTOPBITS : ONESTOPBIT;
}

}  // namespace

bool makeLineRecord(const LineSettings& settings, DCB& dcb)
{
    if (settings.baudRate <= 0) {
        return false;
    }
    dcb.BaudRate = static_cast<DWORD>(settings.baudRate);
    dcb.ByteSize = 8;
    dcb.Parity = dcbParity(settings.parity);
    dcb.StopBits = dcbStopBits(settings.stopBits);
    if (settings.parity != Parity::none) {
        dcb.fParity = TRUE;
    }
    return true;
}

std::string frameRefusal(const LineSettings& settings, const DCB& applied)
{
    if (applied.ByteSize != 8) {
        return "the driver did not keep 8 data bits: it reads back " + std::to_string(applied.ByteSize);
    }
    if (applied.Parity != dcbParity(settings.parity)) {
        return std::string("the driver did not keep parity ") + parityName(settings.parity) + ": it reads back " +
               dcbParityName(applied.Parity);
    }
    if (applied.StopBits != dcbStopBits(settings.stopBits)) {
        return std::string("the driver did not keep ") + stopBitsName(settings.stopBits) + ": it reads back " +
               dcbStopBitsName(applied.StopBits);
    }
    return {};
}

struct Port::Native {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DCB dcb{};
    std::atomic<bool> interrupted{false};
    // interrupt() runs on any thread: it must never cancel on a handle that close() has just
    // closed and the system may have given to another object.
    std::mutex handleMutex;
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

bool Port::open(const std::string& portName, unsigned long& osError)
{
    osError = 0;
    const std::string path = devicePath(portName);
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        osError = GetLastError();
        return false;
    }
    const std::lock_guard<std::mutex> lock(native_->handleMutex);
    native_->handle = handle;
    return true;
}

bool Port::getState()
{
    native_->dcb = DCB{};
    native_->dcb.DCBlength = sizeof(DCB);
    return GetCommState(native_->handle, &native_->dcb) != FALSE;
}

bool Port::setState(const LineSettings& settings, std::string& detail)
{
    detail.clear();
    // The communications API has no request for it: an RS-485 port's direction control is set
    // in its driver (Device Manager) or by the adapter itself.
    if (settings.rs485.enabled) {
        detail = "RS-485 mode: on Windows it is a setting of the port's driver, not of the program";
        return false;
    }
    DCB& dcb = native_->dcb;
    if (!makeLineRecord(settings, dcb)) {
        return false;
    }
    if (SetCommState(native_->handle, &dcb) == FALSE) {
        const DWORD error = GetLastError();
        // Which setting the driver could not do it does not say; 8N1's failure stays as it was.
        if (settings.parity != Parity::none || settings.stopBits != StopBits::one) {
            detail = std::string("the driver refused ") + std::to_string(settings.baudRate) + " bit/s with parity " +
                          parityName(settings.parity) + " and " + stopBitsName(settings.stopBits) +
                          ", Error: " + std::to_string(error);
        }
        return false;
    }
    // A driver may take a frame it cannot carry without an error (Wine on a pseudo-terminal drops
    // parity), so read back what the port now has.
    DCB applied{};
    applied.DCBlength = sizeof(DCB);
    if (GetCommState(native_->handle, &applied) == FALSE) {
        return false;
    }
    detail = frameRefusal(settings, applied);
    return detail.empty();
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
    Transfer result{true, 0};
    for (;;) {
        DWORD written = 0;
        const BOOL ok = WriteFile(native_->handle, data + result.count, callSize(size - result.count), &written, nullptr);
        result.count += written;
        // interrupt() cancels every call on the handle; a request is finished all the same.
        if (ok == FALSE && GetLastError() == ERROR_OPERATION_ABORTED && native_->interrupted.load() &&
            result.count < size) {
            continue;
        }
        result.ok = ok != FALSE || result.count == size;
        return result;
    }
}

Transfer Port::read(std::uint8_t* buffer, std::size_t size)
{
    if (native_->interrupted.load()) {
        return Transfer{true, 0};
    }
    DWORD got = 0;
    const BOOL ok = ReadFile(native_->handle, buffer, callSize(size), &got, nullptr);
    // Cut short by interrupt(): what came before it is the read's.
    if (ok == FALSE && GetLastError() == ERROR_OPERATION_ABORTED && native_->interrupted.load()) {
        return Transfer{true, got};
    }
    return Transfer{ok != FALSE, got};
}

// ReadFile already returns once the whole count has arrived, waking the caller once.
Transfer Port::readExpected(std::uint8_t* buffer, std::size_t size)
{
    return read(buffer, size);
}

void Port::interrupt()
{
    native_->interrupted.store(true);
    // Ends a ReadFile another thread waits in; one that has not started yet sees the flag. A
    // ReadFile that starts between the two runs to its timeout.
    const std::lock_guard<std::mutex> lock(native_->handleMutex);
    if (native_->handle != INVALID_HANDLE_VALUE) {
        CancelIoEx(native_->handle, nullptr);
    }
}

void Port::clearInterrupt()
{
    native_->interrupted.store(false);
}

void Port::waitUntil(std::chrono::steady_clock::time_point at)
{
    // A sleep may end a little early where the system's timer is coarse (seen under Wine).
    for (auto now = std::chrono::steady_clock::now(); now < at; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(at - now);
    }
}

void Port::close()
{
    if (native_->handle == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::lock_guard<std::mutex> lock(native_->handleMutex);
    CloseHandle(native_->handle);
    native_->handle = INVALID_HANDLE_VALUE;
}

// The DCB takes any speed; the driver decides in SetCommState.
std::vector<int> settableSpeeds()
{
    return {};
}

}  // namespace zentravo::serial
