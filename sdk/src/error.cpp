#include "zentravo/error.h"

namespace zentravo {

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
    }
    return "unknown";
}

}  // namespace zentravo
