#pragma once
// What a port name asks for: a serial port, or a TCP connection to a host and port. Pure: no OS
// calls, so the same names mean the same on every platform.

#include <cstdint>
#include <string>

namespace zentravo::net {

enum class Scheme {
    serial,  // anything that is not one of the names below: "COM3", "/dev/ttyUSB0"
    tcp,     // "tcp://HOST:PORT": RTU frames over a TCP stream, as a serial device server forwards them
    mbtcp,   // "mbtcp://HOST:PORT": Modbus TCP
    unknown, // "SCHEME://..." with a scheme of none of the above: nothing the library can open
};

struct PortName {
    Scheme scheme = Scheme::serial;
    // The host as the resolver takes it: a name, an IPv4 address, or an IPv6 address without
    // its brackets.
    std::string host;
    // The host was written in brackets, so it is an IPv6 address and never a name to look up.
    bool literal = false;
    std::uint16_t port = 0;
    // Why a tcp://, mbtcp:// or unknown scheme's name cannot be used; empty when it can.
    std::string error;
};

// The scheme is matched without regard to case. A serial name comes back with its scheme alone.
PortName parsePortName(const std::string& name);

}  // namespace zentravo::net
