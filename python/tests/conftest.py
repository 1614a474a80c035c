"""The simulated controller for the tests, and a time limit for each test.

ZENTRAVO_SIM names the zentravo-sim program (scripts/python-test.sh and the CTest test set it).
"""

import ctypes
import faulthandler
import os
import selectors
import signal
import subprocess
import sys

import pytest

import zentravo

# pytest has no timeout of its own here: a test (with its fixtures) that runs longer than this
# dumps every thread's stack and ends the run, so a hang fails instead of waiting forever.
TEST_TIME_LIMIT_S = 60


_real_stderr = sys.__stderr__


def pytest_configure(config):
    # pytest captures file descriptor 2 around each test; the dump must reach the real one.
    global _real_stderr
    capture = config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        capture.suspend_global_capture()
    try:
        _real_stderr = os.fdopen(os.dup(2), "w")
    finally:
        if capture is not None:
            capture.resume_global_capture()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    faulthandler.dump_traceback_later(TEST_TIME_LIMIT_S, exit=True, file=_real_stderr)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def pytest_report_header(config):
    return f"zentravo {zentravo.__version__} from {os.path.dirname(zentravo.__file__)}"


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _end_with_parent():
    # A run ended by the time limit skips the fixtures' teardown: the simulator goes with it.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


class Simulator:
    """One zentravo-sim process on a pseudo-terminal of its own; `port` is its path."""

    def __init__(self, program, options, log_path):
        self._log_path = log_path
        self._log = open(log_path, "wb")
        self.process = subprocess.Popen([program, "--log", *options], stdout=subprocess.PIPE,
                                        stderr=self._log, preexec_fn=_end_with_parent)
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            ready = selector.select(timeout=10)
        line = self.process.stdout.readline().decode().strip() if ready else ""
        if not line:
            self.stop()
            pytest.fail(f"zentravo-sim {' '.join(options)} printed no port: {self.log()}")
        self.port = line

    def log(self):
        """What the simulator wrote on standard error: its --log lines and messages."""
        self._log.flush()
        with open(self._log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def requests(self):
        """The hex bytes of each request frame it received, in order."""
        return [line.split(" request ", 1)[1].split(" --")[0]
                for line in self.log().splitlines() if " request " in line]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self._log.close()


@pytest.fixture
def simulator(tmp_path):
    """Starts zentravo-sim with the options given and returns it; stopped after the test."""
    program = os.environ.get("ZENTRAVO_SIM")
    if not program or not os.access(program, os.X_OK):
        pytest.fail("set ZENTRAVO_SIM to the zentravo-sim program (built as <build>/sim/zentravo-sim)")
    started = []

    def start(*options):
        sim = Simulator(program, [str(option) for option in options], tmp_path / f"sim{len(started)}.log")
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(simulator):
    """A healthy simulator."""
    return simulator()


@pytest.fixture
def servo(sim):
    """A connected client of the healthy simulator, timeout base 0.1 s."""
    with zentravo.Servo(sim.port, slave=1, timeout=0.1) as client:
        yield client
