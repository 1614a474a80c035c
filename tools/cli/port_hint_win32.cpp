// Windows: GetLastError from CreateFile, and the COM ports the system has named.

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "port_hint.h"

namespace zentravo::cli {

namespace {

// "COM" and a number.
bool isComName(const std::string& name)
{
    // The size test has to be there: all_of is true for an empty range, so a bare "COM" would
    // pass.
    return name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
           std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The COM ports of the device namespace, in their numbers' order.
std::string existingPorts()
{
    // Doubles the buffer from 16384 characters while the call reports it too small, up to 4194304
    // (1 << 22). On another error, or at that limit, length stays 0 and the result reads as no
    // port.
    std::vector<char> names(16384);
    DWORD length = 0;
    for (;;) {
        length = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
        if (length != 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (1u << 22)) {
            break;
        }
        names.resize(names.size() * 2);
    }
    std::vector<std::string> ports;
    // The names lie one after another, each with its zero, and an empty name ends them: for
    // "COM3", "COM10" and the end, at goes 0, 5, 11.
    for (std::size_t at = 0; at < length && names[at] != '\0';) {
        const std::string name(&names[at]);
        if (isComName(name)) {
            ports.push_back(name);
        }
        at += name.size() + 1;
    }
    if (ports.empty()) {
        return "no COM port is here: is the adapter plugged in?";
    }
    // Compares the digits after "COM" as numbers, so COM9 comes before COM10, which text order
    // would reverse.
    std::sort(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) {
        return std::strtoul(a.c_str() + 3, nullptr, 10) < std::strtoul(b.c_str() + 3, nullptr, 10);
    });
    std::string list;
    for (const std::string& port : ports) {
        list += (list.empty() ? "" : ", ") + port;
    }
    return "the serial ports here: " + list;
}

}  // namespace

std::string connectHint(const std::string& portName, const ConnectFailure& failure)
{
    if (failure.code == Errc::getStateFailed) {
        return portName + " is not a serial device (it has no line settings): name a serial port; " +
               existingPorts();
    }
    if (failure.code != Errc::openFailed) {
        return "";
    }
    switch (failure.osError) {
    // Windows opens a serial port for one holder at a time, so a second open is denied access.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return portName + " is in use by another program (another zentravo, a terminal program); close it and try "
                          "again";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "no such port " + portName + "; " + existingPorts();
    default:
        return "";
    }
}

}  // namespace zentravo::cli
