"""The example of docs/python.md, run as a program against the simulated controller."""

import os
import subprocess
import sys

import zentravo

EXAMPLE = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "move_and_wait.py")


def run_example(port):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(zentravo.__file__)))
    return subprocess.run([sys.executable, EXAMPLE, port], env=env, capture_output=True, text=True,
                          timeout=30)


def test_example_moves_waits_and_prints_where_it_stopped(sim):
    result = run_example(sim.port)
    assert (result.returncode, result.stdout, result.stderr) == (0, "stopped at 9000; current 0\n", "")
    # One motion block with its trigger, then reads only.
    assert [r for r in sim.requests() if r.startswith("01 10")] == [
        "01 10 01 02 00 07 0E 00 00 23 28 00 32 00 19 00 3C 00 3C 00 01 09 59"]


def test_example_stops_short_at_an_object(simulator):
    sim = simulator("--object-at", 4000)
    result = run_example(sim.port)
    assert (result.returncode, result.stdout) == (0, "stopped at 4000; current 50\n")


def test_example_fails_on_a_missing_port():
    result = run_example("/dev/zentravo-no-such-port")
    assert result.returncode == 1
    assert result.stderr.rstrip().endswith(
        "zentravo.ConnectError: Cannot open serial port /dev/zentravo-no-such-port: No such file or directory")
