"""Context managers, repr, and the port's life."""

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


def test_servo_needs_a_bus():
    with pytest.raises(TypeError):
        zentravo.Servo(None, 1)
