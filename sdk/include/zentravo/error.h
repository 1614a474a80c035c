#pragma once
// The one error type of the library: a std::runtime_error, so existing catch blocks and what()
// texts stay, with a code a caller can switch on.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zentravo {

enum class Errc {
    none = 0,
    other,  // raised through Zentravo_p_rtu_Servo::throwError with a text of the caller's

    // The line.
    notConnected,     // "Not connected"
    writeFailed,      // "Write failed"
    writeIncomplete,  // "Write incomplete"
    readFailed,       // "Read failed": the line broke or hung up
    timeout,          // "Read timeout (no data)"
    setupFailed,      // "Error setting serial timeouts" while settling the line after a failure

    // The reply.
    responseTooShort,  // "Response too short"
    crc,               // "CRC Error"
    slaveMismatch,     // "Response slave address mismatch"
    lengthMismatch,    // "Response data length mismatch"
    functionMismatch,  // "Response function code mismatch"
    echoMismatch,      // "Response echo mismatch"
    protocolMismatch,  // "Response protocol id mismatch": a Modbus TCP header not of Modbus
    modbusException,   // the slave answered with an exception; see Error::exceptionCode()

    // The caller's arguments, refused before anything is sent.
    valueOutOfRange,  // "Value out of range: ...", "Read count out of range: ...", ...

    // Why connect failed.
    openFailed,         // "Error opening serial port: NAME (Error: N)"
    getStateFailed,     // "Error getting serial state"
    setStateFailed,     // "Error setting serial state"
    setTimeoutsFailed,  // "Error setting serial timeouts"
};

// A short name of the code ("timeout", "crc", ...), for logs and bindings.
const char* name(Errc code);

class Error : public std::runtime_error {
public:
    // what() is "Zentravo_p_rtu_Servo Error: " followed by `detail`.
    Error(Errc code, const std::string& detail, std::uint8_t exceptionCode = 0);

    Errc code() const noexcept { return code_; }
    // The text after the prefix, e.g. "Read timeout (no data)".
    const std::string& detail() const noexcept { return detail_; }
    // The exception code (1-255) of the slave's exception reply when code() is modbusException,
    // else 0. An exception reply to a read keeps its "Response data length mismatch" text.
    std::uint8_t exceptionCode() const noexcept { return exceptionCode_; }

private:
    Errc code_;
    std::string detail_;
    std::uint8_t exceptionCode_;
};

}  // namespace zentravo
