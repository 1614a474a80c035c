"""The monitor's samples as an iterator: Servo.samples()."""

import queue
import typing

if typing.TYPE_CHECKING:
    from ._zentravo import Sample, Servo


class Samples:
    """The samples of a servo's monitor, in order, from its start until close().

    Iterating waits for the next sample (at most the interval plus one poll). Samples that come
    while the loop is busy wait for it, none is dropped. Leaving a for loop over it, close(), or
    the end of a with block stops the monitor.
    """

    def __init__(self, servo: "Servo", interval: float) -> None:
        self._servo = servo
        self._queue: "queue.SimpleQueue[Sample]" = queue.SimpleQueue()
        self._open = False
        if not servo._start_monitoring_if_idle(interval, self._queue.put):
            raise RuntimeError("the monitor runs already; stop_monitoring first")
        self._open = True

    def __iter__(self) -> "Samples":
        return self

    def __next__(self) -> "Sample":
        if not self._open:
            raise StopIteration
        return self._queue.get()

    def close(self) -> None:
        """Stops the monitor; the samples still waiting are dropped."""
        if self._open:
            self._open = False
            self._servo.stop_monitoring()

    def __enter__(self) -> "Samples":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<zentravo.Samples of {self._servo!r} {'open' if self._open else 'closed'}>"
