/*
 * Turns failure codes into an exception, into fixed names and into broader kinds a caller can act
 * on. An Error carries the code, the bare detail text and the exception byte a device sent, and
 * describe() later combines these into one message. The lookup functions share no state and return
 * string literals or enum values, so they can be called from any thread and their names never need
 * freeing.
 */
#include "zentravo/error.h"

namespace zentravo {

// what() returns the prefixed text, while detail_ keeps the text without the prefix.
Error::Error(Errc code, const std::string& detail, std::uint8_t exceptionCode)
    : std::runtime_error("Zentravo_p_rtu_Servo Error: " + detail),
      code_(code),
      detail_(detail),
      exceptionCode_(exceptionCode)
{
}

const char* name(Errc code)
{
    switch (code) {
    case Errc::none: return "none";
    case Errc::other: return "other";
    case Errc::notConnected: return "not_connected";
    case Errc::writeFailed: return "write_failed";
    case Errc::writeIncomplete: return "write_incomplete";
    case Errc::readFailed: return "read_failed";
    case Errc::timeout: return "timeout";
    case Errc::setupFailed: return "setup_failed";
    case Errc::responseTooShort: return "response_too_short";
    case Errc::crc: return "crc";
    case Errc::slaveMismatch: return "slave_mismatch";
    case Errc::lengthMismatch: return "length_mismatch";
    case Errc::functionMismatch: return "function_mismatch";
    case Errc::echoMismatch: return "echo_mismatch";
    case Errc::protocolMismatch: return "protocol_mismatch";
    case Errc::modbusException: return "modbus_exception";
    case Errc::valueOutOfRange: return "value_out_of_range";
    case Errc::openFailed: return "open_failed";
    case Errc::getStateFailed: return "get_state_failed";
    case Errc::setStateFailed: return "set_state_failed";
    case Errc::setTimeoutsFailed: return "set_timeouts_failed";
    case Errc::cancelled: return "cancelled";
    }
    // Reached only by a value that matches no case, such as an integer cast to Errc. Leaving out a
    // default label lets compilers warn when a new enumerator has no name here.
    return "unknown";
}

ErrorKind kindOf(Errc code)
{
    switch (code) {
    case Errc::none: return ErrorKind::none;
    case Errc::notConnected:
    case Errc::writeFailed:
    case Errc::readFailed:
    case Errc::setupFailed: return ErrorKind::line;
    // An incomplete write and a timeout count as reply failures, not line failures: they share a
    // kind with damaged or mismatched answers.
    case Errc::writeIncomplete:
    case Errc::timeout:
    case Errc::responseTooShort:
    case Errc::crc:
    case Errc::slaveMismatch:
    case Errc::lengthMismatch:
    case Errc::functionMismatch:
    case Errc::echoMismatch:
    case Errc::protocolMismatch: return ErrorKind::reply;
    case Errc::modbusException: return ErrorKind::device;
    case Errc::other:
    case Errc::valueOutOfRange: return ErrorKind::argument;
    case Errc::openFailed:
    case Errc::getStateFailed:
    case Errc::setStateFailed:
    case Errc::setTimeoutsFailed: return ErrorKind::connect;
    case Errc::cancelled: return ErrorKind::cancelled;
    }
    return ErrorKind::argument;
}

const char* name(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::none: return "none";
    case ErrorKind::line: return "line";
    case ErrorKind::reply: return "reply";
    case ErrorKind::device: return "device";
    case ErrorKind::argument: return "argument";
    case ErrorKind::connect: return "connect";
    case ErrorKind::cancelled: return "cancelled";
    }
    return "unknown";
}

const char* exceptionName(std::uint8_t code)
{
    switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target failed to respond";
    // The empty string marks a code without a name here, such as 7 or 9; describe() then prints
    // the number alone.
    default: return "";
    }
}

std::string describe(const Error& error)
{
    if (error.code() != Errc::modbusException) {
        return error.what();
    }
    const std::string meaning = exceptionName(error.exceptionCode());
    // With code 2 this appends " (Modbus exception 2: illegal data address)", with code 7 just "
    // (Modbus exception 7)". std::to_string widens the byte to an int, so it prints as a number
    // and not as a character.
    return std::string(error.what()) + " (Modbus exception " + std::to_string(error.exceptionCode()) +
           (meaning.empty() ? "" : ": " + meaning) + ")";
}

}  // namespace zentravo
