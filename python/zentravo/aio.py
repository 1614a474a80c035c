"""The controller client for asyncio: awaitable calls and an async iterator of samples.

    import asyncio
    from zentravo import aio

    async def main() -> None:
        async with aio.Servo("/dev/ttyUSB0", slave=1) as servo:
            await servo.move_to(9000, speed=50, force=25)
            async for sample in servo.samples(0.1):
                print(sample.status)

    asyncio.run(main())

Each call is the library's own, run on a thread of the line's, one at a time in the order the
calls were made, so several tasks on one line keep the bus's order and never wait on each other
inside the event loop. Cancelling a task (asyncio.CancelledError) ends its call at once: a call
still queued never runs, and one under way is cancelled on the bus (Bus.cancel), which leaves the
line as after a Timeout.
"""

import asyncio
import concurrent.futures
import threading
import typing
from typing import List, Optional, Union

from . import _zentravo
from ._values import Status

__all__ = ["Bus", "Servo", "Samples"]

_T = typing.TypeVar("_T")

# How often a wait for the next sample looks whether the monitor still runs.
_STOP_CHECK_S = 0.2


class _Line:
    """The thread a line's calls run on, in order, and the cancel of the one under way."""

    def __init__(self, bus: _zentravo.Bus) -> None:
        self._bus = bus
        self._worker = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="zentravo-aio")
        self._lock = threading.Lock()
        self._running: Optional[object] = None

    async def run(self, call: typing.Callable[[], _T]) -> _T:
        token = object()

        def job() -> _T:
            with self._lock:
                self._running = token
            try:
                return call()
            finally:
                with self._lock:
                    self._running = None

        future = self._worker.submit(job)
        try:
            return await asyncio.wrap_future(future)
        except asyncio.CancelledError:
            # A call still queued is dropped with the future; one under way is ended on the bus.
            with self._lock:
                if self._running is token:
                    self._bus.cancel()
            raise

    def close(self) -> None:
        self._worker.shutdown(wait=False)


class Bus:
    """A zentravo.Bus for asyncio, shared by the Servos of the controllers on its line.

    `sync` is the zentravo.Bus itself; its transactions, awaited here, run as described in the
    module's docstring.
    """

    def __init__(self, port: str, baud: int = 115200, timeout: float = 1.0, *,
                 parity: _zentravo.Parity = _zentravo.Parity.none,
                 stop_bits: _zentravo.StopBits = _zentravo.StopBits.one,
                 rs485: Optional[_zentravo.Rs485] = None,
                 frame_silence: _zentravo.FrameSilence = _zentravo.FrameSilence.fixed) -> None:
        self.sync = _zentravo.Bus(port, baud, timeout, parity=parity, stop_bits=stop_bits, rs485=rs485,
                                  frame_silence=frame_silence)
        self._line = _Line(self.sync)

    async def connect(self) -> None:
        """Opens and sets up the line; raises ConnectError on failure."""
        await self._line.run(self.sync.connect)

    async def close(self) -> None:
        """Closes the line (after the calls queued before it) and ends its thread."""
        try:
            await self._line.run(self.sync.disconnect)
        finally:
            self._line.close()

    async def read_holding_registers(self, slave: int, first: int, count: int) -> List[int]:
        """As zentravo.Bus.read_holding_registers."""
        return await self._line.run(lambda: self.sync.read_holding_registers(slave, first, count))

    async def write_single_register(self, slave: int, register: int, value: int) -> None:
        """As zentravo.Bus.write_single_register."""
        await self._line.run(lambda: self.sync.write_single_register(slave, register, value))

    async def write_multiple_registers(self, slave: int, first: int, values: typing.Iterable[int]) -> None:
        """As zentravo.Bus.write_multiple_registers."""
        words = list(values)
        await self._line.run(lambda: self.sync.write_multiple_registers(slave, first, words))

    async def __aenter__(self) -> "Bus":
        await self.connect()
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()


class Servo:
    """A zentravo.Servo for asyncio: on a port of its own, or on an aio.Bus shared with others.

    `sync` is the zentravo.Servo itself (for what does not wait on the line, such as
    set_output). `async with` connects, and on leaving stops the monitor and closes a port of its
    own.
    """

    def __init__(self, port: Union[str, Bus], slave: int = 1, baud: int = 115200, timeout: float = 1.0, *,
                 parity: _zentravo.Parity = _zentravo.Parity.none,
                 stop_bits: _zentravo.StopBits = _zentravo.StopBits.one,
                 rs485: Optional[_zentravo.Rs485] = None, retries: int = 0, reconnect: bool = False,
                 frame_silence: _zentravo.FrameSilence = _zentravo.FrameSilence.fixed) -> None:
        if isinstance(port, Bus):
            self.sync = _zentravo.Servo(port.sync, slave)
            self._line = port._line
            self._owns_line = False
        else:
            self.sync = _zentravo.Servo(port, slave, baud, timeout, parity=parity, stop_bits=stop_bits, rs485=rs485,
                               retries=retries, reconnect=reconnect, frame_silence=frame_silence)
            self._line = _Line(self.sync.bus)
            self._owns_line = True

    async def connect(self) -> None:
        """Opens and sets up the port; raises ConnectError on failure."""
        await self._line.run(self.sync.connect)

    async def close(self) -> None:
        """Stops the monitor and closes the port of a line of its own; a shared Bus stays open."""
        try:
            await self._line.run(self.sync.close)
        finally:
            if self._owns_line:
                self._line.close()

    async def read_position(self) -> int:
        """Reads the position (signed 32 bits)."""
        return await self._line.run(self.sync.read_position)

    async def read_speed(self) -> int:
        """Reads the speed (signed percent)."""
        return await self._line.run(self.sync.read_speed)

    async def read_current(self) -> int:
        """Reads the current (signed)."""
        return await self._line.run(self.sync.read_current)

    async def read_status(self) -> Status:
        """Reads position, speed and current in one transaction."""
        return await self._line.run(self.sync.read_status)

    async def read_register(self, register: int) -> int:
        """Reads one holding register."""
        return await self._line.run(lambda: self.sync.read_register(register))

    async def read_holding_registers(self, first: int, count: int) -> List[int]:
        """Reads `count` (1-125) holding registers from `first`."""
        return await self._line.run(lambda: self.sync.read_holding_registers(first, count))

    async def write_single_register(self, register: int, value: int) -> None:
        """Writes one register (function 0x06)."""
        await self._line.run(lambda: self.sync.write_single_register(register, value))

    async def write_multiple_registers(self, first: int, values: typing.Iterable[int]) -> None:
        """Writes 1-123 registers from `first` (function 0x10)."""
        words = list(values)
        await self._line.run(lambda: self.sync.write_multiple_registers(first, words))

    async def move_to(self, position: int, speed: int = 50, force: int = 25, param_a: int = 60, param_b: int = 60,
                      trigger: bool = True) -> None:
        """As zentravo.Servo.move_to."""
        await self._line.run(lambda: self.sync.move_to(position, speed, force, param_a, param_b, trigger))

    async def set_target_position(self, position: int) -> None:
        """Writes the target position without starting a motion."""
        await self._line.run(lambda: self.sync.set_target_position(position))

    async def set_speed(self, speed: int) -> None:
        """Writes the speed (percent) without starting a motion."""
        await self._line.run(lambda: self.sync.set_speed(speed))

    async def set_force(self, force: int) -> None:
        """Writes the force (percent) without starting a motion."""
        await self._line.run(lambda: self.sync.set_force(force))

    async def set_motion_param_a(self, value: int) -> None:
        """Writes motion parameter A."""
        await self._line.run(lambda: self.sync.set_motion_param_a(value))

    async def set_motion_param_b(self, value: int) -> None:
        """Writes motion parameter B."""
        await self._line.run(lambda: self.sync.set_motion_param_b(value))

    async def trigger_motion(self) -> None:
        """Starts the motion as loaded."""
        await self._line.run(self.sync.trigger_motion)

    def samples(self, interval: float) -> "Samples":
        """Starts the monitor and returns an async iterator over its samples, in order; see
        Samples. Raises RuntimeError when the monitor runs already."""
        return Samples(self.sync, interval)

    async def __aenter__(self) -> "Servo":
        await self.connect()
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()


class Samples:
    """The samples of a servo's monitor as an async iterator, in order, until aclose().

    The monitor polls on its own thread, as zentravo.Servo.samples(); each sample is handed to the
    event loop. Cancelling the task that waits for one raises CancelledError at once: the poll
    under way is cancelled (Bus.cancel) and the monitor stops on a thread of its own. aclose(),
    or the end of an `async with` block, stops it and waits for that.
    """

    def __init__(self, servo: _zentravo.Servo, interval: float) -> None:
        self._servo = servo
        self._loop = asyncio.get_running_loop()
        self._queue: "asyncio.Queue[_zentravo.Sample]" = asyncio.Queue()
        self._open = False
        # The one object the monitor is given, so that it can be recognised.
        self._callback: typing.Callable[[_zentravo.Sample], None] = self._put
        if not servo._start_monitoring_if_idle(interval, self._callback):
            raise RuntimeError("the monitor runs already; stop_monitoring first")
        self._open = True

    def _put(self, sample: _zentravo.Sample) -> None:
        # On the monitor's thread; a loop that has closed takes no more.
        try:
            self._loop.call_soon_threadsafe(self._queue.put_nowait, sample)
        except RuntimeError:
            pass

    def __aiter__(self) -> "Samples":
        return self

    async def __anext__(self) -> _zentravo.Sample:
        while self._open:
            try:
                return await asyncio.wait_for(self._queue.get(), _STOP_CHECK_S)
            except asyncio.TimeoutError:
                # A stop_monitoring elsewhere ends the iteration.
                if self._servo._sample_callback is not self._callback:
                    self._open = False
            except BaseException:
                self._abandon()
                raise
        raise StopAsyncIteration

    def _abandon(self) -> None:
        if self._open:
            self._open = False
            threading.Thread(target=self._servo._stop_monitoring_now, name="zentravo-samples-stop").start()

    async def aclose(self) -> None:
        """Stops the monitor; the samples still waiting are dropped."""
        if self._open:
            self._open = False
            await asyncio.get_running_loop().run_in_executor(None, self._servo.stop_monitoring)

    async def __aenter__(self) -> "Samples":
        return self

    async def __aexit__(self, exc_type: Optional[typing.Type[BaseException]], *exc_info: object) -> None:
        if exc_type is not None and not issubclass(exc_type, Exception):
            self._abandon()
        await self.aclose()
