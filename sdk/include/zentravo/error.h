#pragma once
/// \file
/// The one error type of the library: a std::runtime_error, so existing catch blocks and what()
/// texts stay, with a code a caller can switch on.

#include <cstdint>
#include <stdexcept>
#include <string>

/// The SDK's names: the bus, the transports, the errors, the console sinks.
namespace zentravo {

/// What went wrong, for a caller to switch on; each code comes with the detail text shown.
/// The codes of the line and of the reply come from transactions (Bus, Zentravo_p_rtu_Servo);
/// those of connect from ConnectFailure, never thrown.
enum class Errc {
    none = 0,  ///< No error: a ConnectFailure of a connect that succeeded, an accepted rtu::Check.
    other,     ///< Raised through Zentravo_p_rtu_Servo::throwError with a text of the caller's.

    // The line.
    notConnected,     ///< "Not connected": a transaction on a bus whose line is not open.
    writeFailed,      ///< "Write failed": the line broke, hung up or was closed by the peer.
    writeIncomplete,  ///< "Write incomplete": the request went out short (flow control, its timeout).
    readFailed,       ///< "Read failed": the line broke or hung up.
    timeout,          ///< "Read timeout (no data)": nothing arrived within the read's timeout.
    setupFailed,      ///< "Error setting serial timeouts" while settling the line after a failure.

    // The reply.
    responseTooShort,  ///< "Response too short": fewer bytes than a frame's address and function.
    crc,               ///< "CRC Error": the reply's CRC does not match its bytes.
    slaveMismatch,     ///< "Response slave address mismatch": another station's frame.
    lengthMismatch,    ///< "Response data length mismatch": a reply of the wrong length or byte count.
    functionMismatch,  ///< "Response function code mismatch": a reply of another function.
    echoMismatch,      ///< "Response echo mismatch": a write reply echoing another request.
    protocolMismatch,  ///< "Response protocol id mismatch": a Modbus TCP header not of Modbus.
    modbusException,   ///< The slave answered with an exception (Error::exceptionCode()):
                       ///< "Modbus exception (code N)" to a write; to a read, the text stays
                       ///< "Response data length mismatch".

    // The caller's arguments, refused before anything is sent.
    valueOutOfRange,  ///< "Value out of range: ...", "Read count out of range: ...",
                      ///< "Write count out of range: ..."; also why a client named by its port
                      ///< does not connect: "Invalid slave address: N (1 to 247)".

    // Why connect failed.
    openFailed,         ///< "Error opening serial port: NAME (Error: N)": no such port, a port in
                        ///< use, a connection refused, an unknown host.
    getStateFailed,     ///< "Error getting serial state": the line's settings could not be read.
    setStateFailed,     ///< "Error setting serial state": the line's settings were refused or not kept.
    setTimeoutsFailed,  ///< "Error setting serial timeouts": the read and write timeouts were refused.

    // The caller's own end of a call.
    cancelled,  ///< "Cancelled": Bus::cancel() ended the transaction, its wait for the bus, or a
                ///< connect (then in ConnectFailure, not thrown).
};

/// Where a failure lies, which decides what a retry or a reopen can do about it.
enum class ErrorKind {
    none,      ///< Errc::none: nothing failed.
    line,      ///< The line itself (notConnected, writeFailed, readFailed, setupFailed): the port
               ///< must be opened again before anything gets through.
    reply,     ///< A reply that did not come in time or failed its checks (timeout, the
               ///< mismatches, crc, responseTooShort), or a request that went out short
               ///< (writeIncomplete): the line is still there, the same request may succeed.
    device,    ///< modbusException: the controller answered and refused; the same on every attempt.
    argument,  ///< valueOutOfRange, other: refused before anything was sent.
    connect,   ///< openFailed, getStateFailed, setStateFailed, setTimeoutsFailed: a connect failed.
    cancelled,  ///< cancelled: the caller ended the call; nothing to retry, the line is as after a
                ///< failed reply (see Bus::cancel()).
};

/// The kind of every code; a value outside the enumeration gives ErrorKind::argument.
ErrorKind kindOf(Errc code);

/// A short name of the kind ("line", "reply", ...), for logs and bindings. Never null.
const char* name(ErrorKind kind);

/// A short name of the code ("timeout", "crc", "not_connected", ...), for logs and bindings.
/// Never null; a value outside the enumeration gives "unknown".
const char* name(Errc code);

/// The standard meaning of a Modbus exception code: "illegal function" (1), "illegal data
/// address" (2), "illegal data value" (3), "server device failure" (4), "acknowledge" (5),
/// "server device busy" (6), "memory parity error" (8), "gateway path unavailable" (10),
/// "gateway target failed to respond" (11); "" for a code with none. Never null.
const char* exceptionName(std::uint8_t code);

/// Every failure the library throws. Copyable; safe to use from any thread.
class Error : public std::runtime_error {
public:
    /// what() is "Zentravo_p_rtu_Servo Error: " followed by `detail`; `exceptionCode` is the
    /// slave's exception code for Errc::modbusException (and for an exception reply to a read).
    Error(Errc code, const std::string& detail, std::uint8_t exceptionCode = 0);

    /// What went wrong.
    Errc code() const noexcept { return code_; }
    /// The text after the prefix, e.g. "Read timeout (no data)".
    const std::string& detail() const noexcept { return detail_; }
    /// The exception code (1-255) of the slave's exception reply when code() is modbusException,
    /// else 0. An exception reply to a read keeps its "Response data length mismatch" text.
    std::uint8_t exceptionCode() const noexcept { return exceptionCode_; }

private:
    Errc code_;
    std::string detail_;
    std::uint8_t exceptionCode_;
};

/// The error as the tool, the bridge and the Python binding show it: what(), and for a slave's
/// exception reply its code and meaning after it, "Zentravo_p_rtu_Servo Error: Response data
/// length mismatch (Modbus exception 2: illegal data address)"; "(Modbus exception 7)" for a
/// code with no standard meaning. what() itself stays as it is.
std::string describe(const Error& error);

}  // namespace zentravo
