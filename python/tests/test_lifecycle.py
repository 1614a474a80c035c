"""Context managers, repr, and the port's life."""

import os
import termios

import pytest

import zentravo


def port_is_free(port):
    try:
        with zentravo.Bus(port):
            return True
    except zentravo.ConnectError:
        return False


def test_with_closes_the_port_after_an_exception(sim):
    with pytest.raises(KeyError):
        with zentravo.Servo(sim.port, timeout=0.05) as servo:
            servo.start_monitoring(0.05, lambda sample: None)
            assert not port_is_free(sim.port)  # open and exclusive, so the check below means it
            raise KeyError("inside")
    assert not servo.connected and not servo.monitoring
    assert port_is_free(sim.port)


def test_with_closes_the_port_after_a_device_error(simulator):
    sim = simulator("--exception", 1)
    with pytest.raises(zentravo.ModbusException):
        with zentravo.Servo(sim.port, timeout=0.05) as servo:
            servo.move_to(10)
    assert port_is_free(sim.port)


def test_servo_on_a_shared_bus_leaves_it_open(sim):
    with zentravo.Bus(sim.port, timeout=0.05) as bus:
        with zentravo.Servo(bus, 1) as servo:
            servo.move_to(10)
        assert bus.connected and servo.connected
        assert repr(servo) == f"<zentravo.Servo port='{sim.port}' slave=1 shared bus connected>"
        assert repr(bus) == f"<zentravo.Bus port='{sim.port}' connected>"
    assert not bus.connected and port_is_free(sim.port)
    assert repr(bus) == f"<zentravo.Bus port='{sim.port}' closed>"


def test_connect_is_idempotent_and_disconnect_safe(sim):
    servo = zentravo.Servo(sim.port, slave=3, baud=57600, timeout=0.2)
    assert repr(servo) == f"<zentravo.Servo port='{sim.port}' slave=3 closed>"
    servo.disconnect()
    servo.connect()
    servo.connect()
    assert servo.connected
    servo.disconnect()
    servo.disconnect()
    assert not servo.connected


def line_termios(port):
    """The pseudo-terminal's settings, shared by every descriptor open on it."""
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


@pytest.mark.parametrize("baud, speed", [(9600, termios.B9600), (115200, termios.B115200)])
def test_line_speed_reaches_the_port(sim, baud, speed):
    with zentravo.Servo(sim.port, 1, baud, 0.05) as servo:
        _, _, cflag, _, ispeed, ospeed, _ = line_termios(sim.port)
        assert (ispeed, ospeed) == (speed, speed)
        assert cflag & termios.CSIZE == termios.CS8
        assert servo.read_position() == 0
    rs485 = zentravo.Rs485(delay_before_send_ms=2)
    assert (rs485.enabled, rs485.delay_before_send_ms, rs485.delay_after_send_ms) == (True, 2, 0)


def test_servo_needs_a_bus():
    with pytest.raises(TypeError):
        zentravo.Servo(None, 1)
