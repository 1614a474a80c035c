"""The line: serial settings as the port takes them, and the transports port names pick."""

import errno
import os
import socket
import termios
import time

import pytest

import zentravo


def line_termios(port):
    """The pseudo-terminal's settings, shared by every descriptor open on it."""
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


@pytest.mark.parametrize("baud, speed", [(9600, termios.B9600), (115200, termios.B115200)])
def test_line_speed_reaches_the_port(simulator, baud, speed):
    sim = simulator("--baud", baud)
    with zentravo.Servo(sim.port, 1, baud, 0.05) as servo:
        _, _, cflag, _, ispeed, ospeed, _ = line_termios(sim.port)
        assert (ispeed, ospeed) == (speed, speed)
        assert cflag & (termios.CSIZE | termios.PARENB | termios.CSTOPB) == termios.CS8
        assert servo.read_position() == 0


# At 300 bit/s the fixed silence is 3.5 characters of 10 bits, 117 ms, after every reply: reads
# back to back take at least that each, and with no silence far less (the pseudo-terminal carries
# the bytes at once). Enough reads that a slow machine's stalls cannot add up to their silences.
SILENCE_300_S = 3.5 * 10 / 300
READS_300 = max(5, round(5 * float(os.environ.get("ZENTRAVO_TEST_TIME_FACTOR", "1"))))


@pytest.mark.parametrize("silence", [zentravo.FrameSilence.fixed, zentravo.FrameSilence.none], ids=["fixed", "none"])
def test_frame_silence_reaches_the_line(simulator, silence):
    sim = simulator("--baud", 300)
    with zentravo.Servo(sim.port, 1, 300, 2.0, frame_silence=silence) as servo:
        servo.read_position()
        start = time.monotonic()
        for _ in range(READS_300):
            assert servo.read_position() == 0
        elapsed = time.monotonic() - start
    if silence == zentravo.FrameSilence.fixed:
        # The first silence began before the clock was read.
        assert elapsed >= (READS_300 - 1) * SILENCE_300_S
    else:
        assert elapsed < READS_300 * SILENCE_300_S


def test_two_stop_bits_reach_the_port_and_the_controller(simulator):
    sim = simulator("--stop-bits", 2)
    with zentravo.Servo(sim.port, timeout=0.05, stop_bits=zentravo.StopBits.two) as servo:
        assert line_termios(sim.port)[2] & termios.CSTOPB
        servo.move_to(40, speed=100)
        assert servo.read_holding_registers(0x0102, 2) == [0, 40]
    # One stop bit against a controller set for two: it takes none of the requests.
    with zentravo.Servo(sim.port, timeout=0.05) as servo:
        servo.set_length_framing(True)
        with pytest.raises(zentravo.Timeout):
            servo.read_position()


@pytest.mark.parametrize("settings, reason", [
    (dict(parity=zentravo.Parity.even), "the line cannot carry parity even: a pseudo-terminal has none"),
    (dict(parity=zentravo.Parity.odd), "the line cannot carry parity odd: a pseudo-terminal has none"),
    (dict(rs485=zentravo.Rs485(delay_after_send_ms=1)), "RS-485 mode: the driver has none"),
], ids=["even", "odd", "rs485"])
def test_what_a_pseudo_terminal_cannot_carry_fails_connect(sim, settings, reason):
    with pytest.raises(zentravo.ConnectError) as caught:
        with zentravo.Servo(sim.port, timeout=0.05, **settings):
            pytest.fail("connected")
    assert caught.value.code == zentravo.Errc.set_state_failed
    assert caught.value.detail.startswith(f"Error setting serial state ({reason}")
    assert str(caught.value) == f"Cannot set up serial port {sim.port}: {caught.value.detail}"
    assert caught.value.filename == sim.port


@pytest.mark.parametrize("scheme", ["tcp", "mbtcp"])
def test_tcp_port_names_reach_the_controller(simulator, scheme):
    sim = simulator(f"--{scheme}", "127.0.0.1:0")
    port = f"{scheme}://{sim.port}"
    with zentravo.Servo(port, timeout=0.1) as servo:
        servo.set_length_framing(True)
        servo.move_to(300, speed=100, force=40, param_a=3)
        assert servo.read_holding_registers(0x0102, 7) == [0, 300, 100, 40, 3, 60, 0]
        assert repr(servo) == f"<zentravo.Servo port='{port}' slave=1 connected>"
    assert not servo.connected


def test_modbus_tcp_carries_exceptions(simulator):
    sim = simulator("--mbtcp", "127.0.0.1:0", "--exception", 3)
    with zentravo.Servo(f"mbtcp://{sim.port}", timeout=0.1) as servo:
        with pytest.raises(zentravo.ModbusException) as caught:
            servo.set_speed(10)
    assert caught.value.exception_code == 3


def test_tcp_refused_raises_with_the_os_error():
    with socket.socket() as listener:  # a port that was free a moment ago, now closed
        listener.bind(("127.0.0.1", 0))
        address = "127.0.0.1:%d" % listener.getsockname()[1]
    with pytest.raises(OSError) as caught:
        zentravo.Bus(f"tcp://{address}", timeout=1.0).connect()
    error = caught.value
    assert isinstance(error, zentravo.ConnectError)
    assert (error.code, error.os_error, error.errno) == (zentravo.Errc.open_failed, errno.ECONNREFUSED,
                                                         errno.ECONNREFUSED)
    # The library's line says "serial port" of every port; Python's does not of a TCP one.
    assert str(error) == f"Cannot connect to tcp://{address}: Connection refused"
    assert error.detail == f"Error opening serial port: tcp://{address} (Error: {errno.ECONNREFUSED})"
    assert (error.strerror, error.filename) == ("Connection refused", f"tcp://{address}")


def test_malformed_tcp_name_says_what_is_wrong():
    with pytest.raises(zentravo.ConnectError) as caught:
        zentravo.Servo("tcp://127.0.0.1").connect()
    assert caught.value.code == zentravo.Errc.open_failed
    assert str(caught.value).startswith("Cannot connect to tcp://127.0.0.1: ")
    assert "expected tcp://HOST:PORT" in str(caught.value)
