"""The monitor's samples as an iterator: Servo.samples()."""

import queue
import threading
import typing

if typing.TYPE_CHECKING:
    from ._zentravo import Sample, Servo


# How often a wait for the next sample looks whether the monitor still runs.
_STOP_CHECK_S = 0.2


class Samples:
    """The samples of a servo's monitor, in order, from its start until close().

    Iterating waits for the next sample (at most the interval plus one poll). Samples that come
    while the loop is busy wait for it, none is dropped. Leaving a for loop over it, close(), or
    the end of a with block stops the monitor; a stop_monitoring() from elsewhere ends the
    iteration. Ctrl-C while it waits, or a with block left by KeyboardInterrupt, raises at once:
    the poll under way is cancelled (Bus.cancel) and the monitor stops on a thread of its own.
    """

    def __init__(self, servo: "Servo", interval: float) -> None:
        self._servo = servo
        self._queue: "queue.SimpleQueue[Sample]" = queue.SimpleQueue()
        # The one object the monitor is given, so that it can be recognised.
        self._put = self._queue.put
        self._open = False
        if not servo._start_monitoring_if_idle(interval, self._put):
            raise RuntimeError("the monitor runs already; stop_monitoring first")
        self._open = True

    def __iter__(self) -> "Samples":
        return self

    def __next__(self) -> "Sample":
        while self._open:
            try:
                return self._queue.get(timeout=_STOP_CHECK_S)
            except queue.Empty:
                # A stop_monitoring elsewhere (another thread, the end of a with block) ends the
                # iteration once the samples before it are read.
                if self._servo._sample_callback is not self._put:
                    self._open = False
            except BaseException:
                self._abandon()
                raise
        raise StopIteration

    def _abandon(self) -> None:
        # Left by KeyboardInterrupt (or another exception from a signal): the poll under way is
        # not waited for, nor the monitor's end.
        if self._open:
            self._open = False
            threading.Thread(target=self._servo._stop_monitoring_now, name="zentravo-samples-stop").start()

    def close(self) -> None:
        """Stops the monitor; the samples still waiting are dropped."""
        if self._open:
            self._open = False
            self._servo.stop_monitoring()

    def __enter__(self) -> "Samples":
        return self

    def __exit__(self, exc_type: "typing.Optional[typing.Type[BaseException]]", *exc_info: object) -> None:
        if exc_type is not None and not issubclass(exc_type, Exception):
            self._abandon()
        self.close()

    def __del__(self) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<zentravo.Samples of {self._servo!r} {'open' if self._open else 'closed'}>"
