"""The exceptions the library's errors raise: one class per kind, all under Error."""

import os
import typing

from ._zentravo import Errc


class Error(RuntimeError):
    """A failure of the controller SDK (zentravo::Error).

    str() is the library's text, e.g. "Zentravo_p_rtu_Servo Error: Read timeout (no data)", and
    for a ModbusException the slave's code and its meaning after it; on a bus shared by several
    controllers, the slave and the port follow: "... Read timeout (no data) (slave 2 on
    /dev/ttyUSB0)". `code` says what went wrong, `detail` is the library's text after the
    prefix, `exception_code` is the slave's exception code (1-255) for a Modbus exception reply,
    else 0, and `slave` and `port` are the controller's on a shared bus, else None.
    """

    def __init__(self, message: str, code: Errc = Errc.other, detail: "str | None" = None,
                 exception_code: int = 0, *, slave: "int | None" = None,
                 port: "str | None" = None) -> None:
        super().__init__(message)
        self.code = code
        self.detail = message if detail is None else detail
        self.exception_code = exception_code
        self.slave = slave
        self.port = port


class NotConnected(Error):
    """A transaction on a bus whose port is not open."""


class WriteFailed(Error):
    """The request could not be written: the line broke or hung up."""


class WriteIncomplete(Error):
    """Only part of the request was written within the write timeout."""


class ReadFailed(Error):
    """The reply could not be read: the line broke or hung up."""


class Timeout(Error, TimeoutError):
    """Nothing arrived within the read timeout: 20 ms + the timeout base with length framing (the
    default), 10 ms x 256 + the base without, 70 ms + the base over Modbus TCP. Also a
    TimeoutError."""


class SetupFailed(Error):
    """The line's timeouts could not be set while settling it after a failed reply."""


class ResponseTooShort(Error):
    """The reply was too short to be a frame."""


class CrcError(Error):
    """The reply's CRC was wrong."""


class SlaveMismatch(Error):
    """The reply came from another slave address than the one asked."""


class LengthMismatch(Error):
    """The reply's length or byte count did not fit the request."""


class FunctionMismatch(Error):
    """The reply carried another function code than the request."""


class EchoMismatch(Error):
    """The reply to a write did not echo the request's register and value (or quantity)."""


class ProtocolMismatch(Error):
    """A Modbus TCP reply whose header's protocol id is not Modbus."""


class ModbusException(Error):
    """The slave answered with a Modbus exception; `exception_code` is its code.

    str() ends with the code and its meaning, as the tool and the bridge show it:
    "Zentravo_p_rtu_Servo Error: Response data length mismatch (Modbus exception 2: illegal
    data address)" to a read, whose `detail` stays "Response data length mismatch", and
    "... Modbus exception (code 4) (Modbus exception 4: server device failure)" to a write.
    """


class Cancelled(Error):
    """Bus.cancel() ended the call, from another thread or (for a call on the main thread) by
    Ctrl-C, which raises KeyboardInterrupt instead. The line is as after a Timeout: the next
    transaction first waits out a late answer."""


class ValueOutOfRange(Error, ValueError):
    """An argument the wire cannot carry, refused before anything was sent."""


class ConnectError(Error, OSError):
    """connect() failed; also an OSError. `code` is the step (Errc.open_failed,
    get_state_failed, set_state_failed, set_timeouts_failed), `filename` the port, `errno` and
    `strerror` the OS error of a failed open (None when there is none), `os_error` that number
    as the library gives it (errno, or GetLastError() on Windows; 0 when there is none), and
    `detail` the library's own line, e.g. "Error opening serial port: COM3 (Error: 2)".

    str() names the port and gives the OS's words: "Cannot open serial port /dev/ttyUSB0: Device
    or resource busy", "Cannot connect to tcp://10.0.0.5:502: Connection refused".
    """

    def __init__(self, message: str, code: Errc = Errc.open_failed, os_error: int = 0,
                 port: "str | None" = None, detail: "str | None" = None) -> None:
        super().__init__(message, code, detail, port=port)
        self.os_error = os_error
        if os_error:
            self.errno = os_error
            self.strerror = os.strerror(os_error)
        self.filename = port

    def __str__(self) -> str:
        return str(self.args[0])


_CLASSES: typing.Dict[Errc, typing.Type[Error]] = {
    Errc.not_connected: NotConnected,
    Errc.write_failed: WriteFailed,
    Errc.write_incomplete: WriteIncomplete,
    Errc.read_failed: ReadFailed,
    Errc.timeout: Timeout,
    Errc.setup_failed: SetupFailed,
    Errc.response_too_short: ResponseTooShort,
    Errc.crc: CrcError,
    Errc.slave_mismatch: SlaveMismatch,
    Errc.length_mismatch: LengthMismatch,
    Errc.function_mismatch: FunctionMismatch,
    Errc.echo_mismatch: EchoMismatch,
    Errc.protocol_mismatch: ProtocolMismatch,
    Errc.modbus_exception: ModbusException,
    Errc.value_out_of_range: ValueOutOfRange,
    Errc.open_failed: ConnectError,
    Errc.get_state_failed: ConnectError,
    Errc.set_state_failed: ConnectError,
    Errc.set_timeouts_failed: ConnectError,
    Errc.cancelled: Cancelled,
}


def _from_sdk(code: Errc, message: str, detail: str, exception_code: int,
              port: "str | None" = None, slave: "int | None" = None) -> Error:
    cls = _CLASSES.get(code, Error)
    if cls is ConnectError:
        return ConnectError(message, code)
    if slave is not None:
        message = f"{message} (slave {slave} on {port})"
    return cls(message, code, detail, exception_code, slave=slave, port=port)


_NETWORK_SCHEMES = ("tcp://", "mbtcp://")


def _connect_error(code: Errc, line: str, os_error: int, port: str) -> ConnectError:
    """The error of a failed connect, from the library's line: Python's own words for it."""
    network = port.startswith(_NETWORK_SCHEMES)
    if code == Errc.open_failed:
        lead = f"Cannot connect to {port}" if network else f"Cannot open serial port {port}"
        # The library's line is "Error opening serial port: PORT (Error: N)", then what else
        # the transport knows, in parentheses.
        opened = f"Error opening serial port: {port} (Error: {os_error})"
        known = line[len(opened):].strip() if line.startswith(opened) else line
        if known.startswith("(") and known.endswith(")"):
            known = known[1:-1]
        reasons = [os.strerror(os_error)] if os_error else []
        if known:
            reasons.append(known)
        message = f"{lead}: {'; '.join(reasons)}" if reasons else lead
    else:
        message = f"Cannot set up serial port {port}: {line}"
    return ConnectError(message, code, os_error, port, line)


# Tracebacks name them as users import them: zentravo.Timeout.
for _cls in {Error, *_CLASSES.values()}:
    _cls.__module__ = "zentravo"
