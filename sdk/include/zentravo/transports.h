#pragma once
/// \file
/// The transport and framer a port name picks, and the TCP transports for controllers behind an
/// Ethernet gateway.
///
///   tcp://HOST:PORT     RTU frames over a TCP stream, as a serial device server forwards the
///                       line: the same frames, CRC and timeouts as on the serial port
///   mbtcp://HOST:PORT   Modbus TCP (Framing::mbap)
///   SCHEME://...        any other scheme: nothing to open; open() fails with Errc::openFailed
///                       and its detail names the schemes there are
///   anything else       the serial port of that name ("COM3", "/dev/ttyUSB0")
///
/// HOST is a name, an IPv4 address or an IPv6 address in brackets ("tcp://[::1]:1502"); the
/// scheme is matched without regard to case, and PORT is 1-65535. A malformed tcp:// or mbtcp://
/// name still gives a transport: its open() fails with Errc::openFailed and its detail says
/// what is wrong.

#include <cstdint>
#include <memory>
#include <string>

#include "zentravo/framer.h"
#include "zentravo/serial_transport.h"
#include "zentravo/transport.h"

namespace zentravo {

/// A transport and the framer of the wire format it carries: what a Bus runs on.
struct Link {
    std::unique_ptr<Transport> transport;  ///< Moves the bytes.
    std::unique_ptr<Framer> framer;        ///< Frames requests and replies on them.
};

/// The transport `portName` names, not yet open, with its framer (RTU for tcp:// and a serial
/// port, MBAP for mbtcp://). `line` is for the serial port only; `timeoutSeconds` (the bus's
/// timeout base) bounds a TCP connect. Does not throw for a bad name: the transport's open()
/// fails with Errc::openFailed and says why in its detail.
Link makeTransport(const std::string& portName, const LineSettings& line, double timeoutSeconds);

/// Whether `portName` names a TCP connection (tcp:// or mbtcp://, well formed or not), which no
/// serial line settings apply to.
bool isNetworkPortName(const std::string& portName);

/// A TCP connection to `host` (a name, or an IPv4 or IPv6 address, without brackets) and `port`,
/// with the framer of RTU frames (Framing::rtu) or Modbus TCP (Framing::mbap). The transport's
/// name() is the URL form ("tcp://[::1]:1502").
///
/// open() resolves the host and tries each of its addresses in turn, all within `timeoutSeconds`
/// once the resolver has answered (0: the system's own limit); it connects and sets nothing else
/// up, so its only failure is Errc::openFailed, with the OS error (errno, or WSAGetLastError()
/// on Windows; for a host the resolver does not know, 0 on POSIX) and, when resolving failed,
/// the resolver's text as its detail. The connection sends each write at once
/// (TCP_NODELAY) and is not inherited by child processes.
///
/// Reads and writes keep the Timeouts rules of the serial port. When the peer closes the
/// connection or it breaks, a read returns {false, bytes read so far} and a write
/// {false, bytes sent}, with no SIGPIPE. purge() discards what has arrived and not been read,
/// without waiting; what was written is on its way. setLowLatency() returns false: there is no
/// such mode beyond TCP_NODELAY.
Link makeTcpTransport(const std::string& host, std::uint16_t port, Framing framing, double timeoutSeconds);

}  // namespace zentravo
