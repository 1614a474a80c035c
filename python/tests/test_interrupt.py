"""Ctrl-C during a call: a real SIGINT to a child process that waits on a controller."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import zentravo

FACTOR = float(os.environ.get("ZENTRAVO_TEST_TIME_FACTOR", "1"))
# A call that waited out its reply would raise KeyboardInterrupt 4.5 s after the signal here.
BOUND_S = min(1.5 * FACTOR, 4.0)

# The child prints "calling" before the call, "interrupted" when KeyboardInterrupt comes and
# "left" once the exception is gone (and with it what the call left behind, such as a samples()
# iterator); what it does next is each case's own. It leaves by os._exit: closing the port would
# wait out the late answer, which is not what is timed.
CHILD = """
import os, sys, time, zentravo
servo = zentravo.Servo(sys.argv[1], timeout=float(sys.argv[2]))
{before}
print("calling", flush=True)
try:
    {call}
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("left", flush=True)
{after}
os._exit(0)
"""

# (simulator options, or None for a TCP listener whose queue is full; timeout base; before the
# call; the call; after KeyboardInterrupt)
CASES = {
    "read_position": (["--silent"], 5, "servo.connect()", "servo.read_position()", "pass"),
    "samples": (["--silent"], 5, "servo.connect()", "for sample in servo.samples(0.1): pass", "pass"),
    # The reply comes 2.5 s after the request, while the next call waits out a late answer: that
    # call's request goes out after it, and the answer it takes is its own, not the position's.
    "line_in_doubt": (["--delay-ms", "2500"], 3, "servo.connect(); servo.write_single_register(0x0104, 37)",
                      "servo.read_position()",
                      "started = time.monotonic(); value = servo.read_register(0x0104); "
                      "print('next', value, time.monotonic() - started, flush=True)"),
    # A TCP connection still being made: nothing answers its first packet.
    "tcp_connect": (None, 5, "pass", "servo.connect()", "pass"),
}


def _full_listener():
    """A listener on 127.0.0.1 and the connections that fill its queue, so that the next one's
    first packet goes unanswered (as Linux does)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    held = [listener]
    for _ in range(8):
        connection = socket.socket()
        connection.settimeout(0.2)
        held.append(connection)
        try:
            connection.connect(listener.getsockname())
        except OSError:
            return held
    pytest.fail("the listener's queue never filled")


def _line(child, deadline):
    line = child.stdout.readline() if time.monotonic() < deadline else ""
    return line.strip()


@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_raises_keyboard_interrupt_at_once(simulator, case):
    options, timeout, before, call, after = CASES[case]
    requests = 1 + before.count("servo.write")
    if options is None:
        held = _full_listener()
        port = f"tcp://127.0.0.1:{held[0].getsockname()[1]}"
    else:
        held = []
        sim = simulator(*options)
        port = sim.port
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(zentravo.__file__)))
    script = CHILD.format(before=before, call=call, after=after)
    child = subprocess.Popen([sys.executable, "-c", script, port, str(timeout)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert _line(child, time.monotonic() + 10 * FACTOR) == "calling"
        called = time.monotonic()
        # The request is on the line (nothing tells of a connect's first packet), and the call
        # 0.5 s into its wait.
        wait_until = called + 10 * FACTOR
        while options is not None and sim.log().count(" request ") < requests and time.monotonic() < wait_until:
            time.sleep(0.01)
        assert options is None or sim.log().count(" request ") == requests, sim.log()
        time.sleep(max(0.0, called + 0.5 - time.monotonic()))
        signalled = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert _line(child, signalled + 10 * FACTOR) == "interrupted", child.stderr.read()
        assert _line(child, signalled + 10 * FACTOR) == "left", child.stderr.read()
        assert time.monotonic() - signalled < BOUND_S
        if case == "line_in_doubt":
            words = _line(child, time.monotonic() + 20 * FACTOR).split()
            assert words[:2] == ["next", "37"], child.stderr.read()
            # The late answer was waited out: 3 s from the cancel, then 2.5 s for its own.
            assert float(words[2]) > 4.5
        assert child.wait(timeout=10 * FACTOR) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()
        for connection in held:
            connection.close()


def test_cancel_from_another_thread_raises_cancelled(simulator):
    sim = simulator("--silent")
    servo = zentravo.Servo(sim.port, timeout=5)
    servo.connect()
    outcome = {}

    def read():
        started = time.monotonic()
        try:
            servo.read_position()
        except zentravo.Error as error:
            outcome["error"] = error
        outcome["took"] = time.monotonic() - started

    reader = threading.Thread(target=read)
    reader.start()
    deadline = time.monotonic() + 10 * FACTOR
    while sim.log().count(" request ") < 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    servo.bus.cancel()
    reader.join(timeout=10 * FACTOR)
    assert isinstance(outcome["error"], zentravo.Cancelled)
    assert outcome["error"].code is zentravo.Errc.cancelled
    assert str(outcome["error"]) == "Zentravo_p_rtu_Servo Error: Cancelled"
    assert outcome["took"] < BOUND_S
