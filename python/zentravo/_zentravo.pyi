"""Types of the extension module zentravo._zentravo (the C++ SDK bound with pybind11)."""

import enum
import typing
from typing import Callable, Iterable, List, Optional, overload

from ._errors import Error
from ._samples import Samples
from ._values import Status

__version__: str
_monitors: typing.Any

class Errc(enum.IntEnum):
    """What went wrong, as the library's zentravo::Errc; Error.code is one."""

    none = 0
    other = 1
    not_connected = 2
    write_failed = 3
    write_incomplete = 4
    read_failed = 5
    timeout = 6
    setup_failed = 7
    response_too_short = 8
    crc = 9
    slave_mismatch = 10
    length_mismatch = 11
    function_mismatch = 12
    echo_mismatch = 13
    protocol_mismatch = 14
    modbus_exception = 15
    value_out_of_range = 16
    open_failed = 17
    get_state_failed = 18
    set_state_failed = 19
    set_timeouts_failed = 20
    cancelled = 21

class Parity(enum.IntEnum):
    """Parity of the serial line."""

    none = 0
    even = 1
    odd = 2

class StopBits(enum.IntEnum):
    """Stop bits of the serial line."""

    one = 0
    two = 1

class FrameSilence(enum.IntEnum):
    """The silence kept on a serial line between a reply's last byte and the next request: fixed
    (3.5 characters up to 19200 bit/s, 1.75 ms above; what every controller can take), characters
    (3.5 characters at every speed) or none. A controller that waits longer for a frame's end
    than the silence kept hears two frames as one and does not answer: a timeout."""

    fixed = 0
    characters = 1
    none = 2

class Channel(enum.IntEnum):
    """Where a line of the client goes: progress and data, or failures."""

    out = 0
    err = 1

class FrameDirection(enum.IntEnum):
    """Whether an observed frame is a request or a reply."""

    request = 0
    reply = 1

class Rs485:
    """RS-485 half duplex driven by the UART's driver: RTS high while sending, with delays
    around it. Where the driver has no such mode, connect fails and says so."""

    enabled: bool
    delay_before_send_ms: int
    delay_after_send_ms: int
    def __init__(self, *, enabled: bool = True, delay_before_send_ms: int = 0,
                 delay_after_send_ms: int = 0) -> None: ...

class Settled:
    """Where a motion stood when Servo.wait_settled returned."""

    @property
    def settled(self) -> bool:
        """False when the wait timed out with the motion still going."""
    @property
    def state(self) -> str:
        """'reached', 'blocked' (short of the target), 'past' (beyond it), or 'moving' when
        not settled."""
    @property
    def start(self) -> int:
        """Where the motion started."""
    @property
    def target(self) -> int:
        """The target position."""
    @property
    def position(self) -> int:
        """The last position read."""
    @property
    def current(self) -> int:
        """The current of the last reading."""

class Sample:
    """One poll of the monitor: the status, or the error that ended the poll."""

    @property
    def time(self) -> float:
        """When the poll ended, in seconds since the epoch (as time.time())."""
    @property
    def status(self) -> Optional[Status]:
        """The values, or None when the poll failed."""
    @property
    def error(self) -> Optional[Error]:
        """The zentravo.Error the poll ended with, or None."""

_FrameObserver = Callable[[FrameDirection, bytes], object]
_LineSink = Callable[[Channel, str], object]

class Bus:
    """One Modbus master on one line, for several controllers on it (Servo(bus, slave)).

    Holds the lock every transaction takes, the framing, the reply checks and the wait after a
    failed reply. Safe to share between threads; `with Bus(...) as bus:` connects and always
    disconnects.

    Every transaction raises a zentravo.Error on failure, of the class of its kind: NotConnected
    when the line is not open; WriteFailed, WriteIncomplete, ReadFailed, Timeout or SetupFailed
    from the line; ResponseTooShort, CrcError, SlaveMismatch, LengthMismatch, FunctionMismatch,
    EchoMismatch, ProtocolMismatch (Modbus TCP) or ModbusException from the reply; and
    ValueOutOfRange for a slave outside 1-247 or what else the wire cannot carry, before
    anything is sent. Address 0 is the broadcast calls' only.
    """

    def __init__(self, port: str, baud: int = 115200, timeout: float = 1.0, *,
                 parity: Parity = ..., stop_bits: StopBits = ...,
                 rs485: Optional[Rs485] = None, frame_silence: FrameSilence = ...) -> None:
        """A bus on the port `port`: a serial port ("COM3", "/dev/ttyUSB0") with the line
        settings given, or tcp://HOST:PORT (RTU frames over TCP) or mbtcp://HOST:PORT (Modbus
        TCP). Does not touch the port. `frame_silence` is the silence kept between a reply and
        the next request on a serial line (see FrameSilence); a TCP connection keeps none.

        `timeout` is the timeout base in seconds. A controller that does not answer is given up
        after 20 ms + the base with length framing, which is on by default (1.02 s with the
        default base), 70 ms + the base over Modbus TCP, 10 ms x 256 + the base with length
        framing off (3.56 s). The base bounds a TCP connect as well.
        """
    def connect(self) -> None:
        """Opens and sets up the line; does nothing when open. Raises ConnectError on failure."""
    def disconnect(self) -> None:
        """Closes the line if open; safe at any time."""
    @property
    def connected(self) -> bool:
        """Whether the line is open."""
    @property
    def port(self) -> str:
        """The port name as given."""
    def read_holding_registers(self, slave: int, first: int, count: int) -> List[int]:
        """Reads `count` (1-125) holding registers of `slave` (1-247) from `first`; another
        slave or count raises ValueOutOfRange."""
    def write_single_register(self, slave: int, register: int, value: int) -> None:
        """Writes one register of `slave` (function 0x06); a slave outside 1-247 raises
        ValueOutOfRange, one that refuses the write ModbusException."""
    def write_multiple_registers(self, slave: int, first: int, values: Iterable[int]) -> None:
        """Writes 1-123 registers of `slave` from `first` (function 0x10); a slave outside 1-247
        or another count raises ValueOutOfRange, a slave that refuses it ModbusException."""
    def broadcast_write_single_register(self, register: int, value: int) -> None:
        """Writes one register at every slave (address 0); nothing answers, and the next request
        waits 100 ms. Raises NotConnected, WriteFailed or WriteIncomplete, or SetupFailed or
        ReadFailed while the line settles after an earlier failure."""
    def broadcast_write_multiple_registers(self, first: int, values: Iterable[int]) -> None:
        """Writes 1-123 registers at every slave (address 0), as broadcast_write_single_register
        does; another count raises ValueOutOfRange."""
    def set_frame_observer(self, observer: Optional[_FrameObserver]) -> None:
        """observer(direction: FrameDirection, frame: bytes) sees each request before it is
        written and each reply as read, before it is checked; None removes it. It runs under the
        bus's lock on the thread doing the transaction: it must be quick and must not use the
        bus."""
    def cancel(self) -> None:
        """Ends the transaction in progress, and those waiting for the bus, at once: each raises
        Cancelled, and the next transaction first waits out a late answer, as after a Timeout.
        Safe from any thread; does not wait. Ctrl-C does this for a call on the main thread."""
    def set_length_framing(self, on: bool) -> None:
        """On (the default): a reply ends as soon as the bytes its request calls for are in; off, 50 ms
        after its last byte, for a device that needs it. Every reply check stays."""
    def __enter__(self) -> "Bus": ...
    def __exit__(self, *exc_info: object) -> None: ...

class Servo:
    """The controller at one slave address: its motions, reads and live monitor.

    Every transaction is the library's, with its checks, framing and timing; each failure
    raises a zentravo.Error of the class of its kind, as on a Bus. The GIL is released while a
    transaction waits on the line. Safe to use from several threads. `with Servo(...) as servo:` connects, and on leaving stops the
    monitor and closes a port of its own, exception or not.

    The client's lines (the trigger line of move_to, the monitor's lines without a callback, a
    failed connect's reason) go to the logger "zentravo" at INFO; see set_output.
    """

    @overload
    def __init__(self, port: str, slave: int = 1, baud: int = 115200, timeout: float = 1.0, *,
                 parity: Parity = ..., stop_bits: StopBits = ...,
                 rs485: Optional[Rs485] = None, retries: int = 0, reconnect: bool = False,
                 frame_silence: FrameSilence = ...) -> None:
        """The controller at `slave` on a bus of its own on `port` (a serial port,
        tcp://HOST:PORT or mbtcp://HOST:PORT; see Bus, also for `frame_silence`); does not touch
        the port. A slave outside 1-247 raises ValueOutOfRange.

        `timeout` is the timeout base in seconds; a controller that does not answer is given up
        after the times Bus gives (1.02 s by default)."""
    @overload
    def __init__(self, bus: Bus, slave: int = 1) -> None:
        """The controller at `slave` on a bus shared with others; closing it leaves the bus open.
        A slave outside 1-247 raises ValueOutOfRange."""
    def connect(self) -> None:
        """Opens and sets up the port; does nothing when open. Raises ConnectError with the step
        and the OS error on failure."""
    def disconnect(self) -> None:
        """Closes the port (of the bus, shared or not) if open; safe at any time."""
    def close(self) -> None:
        """Stops the monitor and closes the port of a bus of its own; a shared bus stays open."""
    @property
    def connected(self) -> bool:
        """Whether the bus's line is open."""
    @property
    def port(self) -> str:
        """The port name."""
    @property
    def slave(self) -> int:
        """The slave address."""
    @property
    def bus(self) -> Bus:
        """The bus the controller is on."""
    @property
    def monitoring(self) -> bool:
        """Whether the monitor runs."""
    @staticmethod
    def calculate_crc(data: bytes) -> int:
        """CRC-16/MODBUS of `data`."""
    def read_holding_registers(self, first: int, count: int) -> List[int]:
        """Reads `count` (1-125) holding registers from `first`; another count raises
        ValueOutOfRange."""
    def write_single_register(self, register: int, value: int) -> None:
        """Writes one register (function 0x06); a slave that refuses it raises ModbusException."""
    def write_multiple_registers(self, first: int, values: Iterable[int]) -> None:
        """Writes 1-123 registers from `first` (function 0x10); another count raises
        ValueOutOfRange, a slave that refuses it ModbusException."""
    def move_to(self, position: int, speed: int = 50, force: int = 25, param_a: int = 60,
                param_b: int = 60, trigger: bool = True) -> None:
        """Loads the motion block in one write and, with `trigger`, starts the motion (speed
        and force in percent). A value beyond 16 bits raises ValueOutOfRange before anything is
        sent; a failed write writes no trigger line."""
    def wait_settled(self, start: int, target: Optional[int] = None, timeout: float = 30.0) -> Settled:
        """Polls every 0.1 s until the motion from `start` toward `target` (the loaded target when
        None) has settled: speed 0 at the same position on three polls in a row. Returns a
        Settled; after `timeout` seconds, one with settled False. A failed poll raises."""
    def set_target_position(self, position: int) -> None:
        """Writes the target position without starting a motion."""
    def set_speed(self, speed: int) -> None:
        """Writes the speed (percent) without starting a motion; beyond 16 bits, ValueOutOfRange."""
    def set_force(self, force: int) -> None:
        """Writes the force (percent) without starting a motion; beyond 16 bits, ValueOutOfRange."""
    def set_motion_param_a(self, value: int) -> None:
        """Writes motion parameter A; beyond 16 bits, ValueOutOfRange."""
    def set_motion_param_b(self, value: int) -> None:
        """Writes motion parameter B; beyond 16 bits, ValueOutOfRange."""
    def trigger_motion(self) -> None:
        """Starts the motion as loaded."""
    def read_position(self) -> int:
        """Reads the position (signed 32 bits)."""
    def read_register(self, register: int) -> int:
        """Reads one holding register."""
    def read_speed(self) -> int:
        """Reads the speed (signed percent)."""
    def read_current(self) -> int:
        """Reads the current (signed)."""
    def read_status(self) -> Status:
        """Reads position, speed and current in one transaction."""
    def start_monitoring(self, interval: float,
                         on_sample: Optional[Callable[[Sample], object]] = None) -> None:
        """Polls every `interval` seconds (plus the time of the reads) on a thread of its own.

        With `on_sample`, calls on_sample(sample: Sample) on that thread with each poll; an exception
        it raises goes to sys.unraisablehook and the monitor goes on. Without, writes a line
        per poll to the output (see set_output). Does nothing when the monitor runs already.
        """
    def stop_monitoring(self) -> None:
        """Stops the monitor and returns once its thread has ended: after a 200 ms pause and the
        poll in progress. Safe at any time from any thread but the monitor's own callback, where it
        raises RuntimeError."""
    def samples(self, interval: float) -> Samples:
        """Starts the monitor and returns an iterator over its samples, in order; leaving the
        loop (or close(), or the end of a with block) stops it. Raises RuntimeError when the
        monitor runs already."""
    def set_output(self, sink: Optional[_LineSink]) -> None:
        """Where the client's lines go: sink(channel: Channel, line: str), called on the thread
        that made the line (the monitor's too); None drops them. By default they go to the logger
        "zentravo" at INFO. Not while monitoring: that raises RuntimeError."""
    def set_frame_observer(self, observer: Optional[_FrameObserver]) -> None:
        """The bus's frame observer; see Bus.set_frame_observer."""
    def set_length_framing(self, on: bool) -> None:
        """The bus's length framing; see Bus.set_length_framing."""
    def __enter__(self) -> "Servo": ...
    def __exit__(self, *exc_info: object) -> None: ...
    def _start_monitoring_if_idle(self, interval: float,
                                  on_sample: Callable[[Sample], object]) -> bool: ...
    def _stop_monitoring_now(self) -> None: ...
    @property
    def _sample_callback(self) -> Optional[Callable[[Sample], object]]: ...

def trigger_together(bus: Bus) -> None:
    """Starts every controller on `bus` in the same instant: one broadcast write of 1 to the
    trigger word, which no controller answers. Load each one's motion block first with
    move_to(..., trigger=False). Raises as Bus.broadcast_write_single_register."""
