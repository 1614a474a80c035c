"""The Zentravo servo-stepper controller SDK for Python.

The C++ client library itself, bound with pybind11: the same checks, framing and timing as
the C++ SDK. A controller on a port of its own::

    import zentravo

    with zentravo.Servo("/dev/ttyUSB0", slave=1) as servo:
        servo.move_to(9000, speed=50, force=25)
        print(servo.read_status())

Several controllers on one line share a Bus: Servo(bus, 2). Every failure raises a
zentravo.Error subclass (Timeout, CrcError, ModbusException, ConnectError, ...). The client's
console lines go to the logger "zentravo" at INFO (see Servo.set_output).
"""

import atexit as _atexit

from ._errors import (Cancelled, ConnectError, CrcError, EchoMismatch, Error, FunctionMismatch,
                      LengthMismatch, ModbusException, NotConnected, ProtocolMismatch, ReadFailed,
                      ResponseTooShort, SetupFailed, SlaveMismatch, Timeout, ValueOutOfRange,
                      WriteFailed, WriteIncomplete)
from ._samples import Samples
from ._values import Status
from ._zentravo import (Bus, Channel, Errc, FrameDirection, FrameSilence, Parity, Rs485, Sample, Servo, Settled,
                        StopBits, __version__, trigger_together)
from . import _zentravo

__all__ = [
    "Bus", "Servo", "trigger_together", "Status", "Settled", "Sample", "Samples", "Errc", "Parity", "StopBits", "Rs485",
    "FrameSilence", "Channel", "FrameDirection", "Error", "NotConnected", "WriteFailed", "WriteIncomplete",
    "ReadFailed", "Timeout", "SetupFailed", "ResponseTooShort", "CrcError", "SlaveMismatch",
    "LengthMismatch", "FunctionMismatch", "EchoMismatch", "ProtocolMismatch", "ModbusException",
    "ValueOutOfRange", "ConnectError", "Cancelled", "__version__",
]


@_atexit.register
def _stop_monitors() -> None:
    # A monitor thread must not call into Python once the interpreter shuts down.
    for servo in list(_zentravo._monitors):
        servo.stop_monitoring()
