"""Each exception class, from the simulated controller's faults and from refused arguments."""

import errno
import math
import os
import time

import pytest

import zentravo
from zentravo import _errors

PREFIX = "Zentravo_p_rtu_Servo Error: "


def read_position(servo):
    servo.read_position()


def read_status(servo):
    servo.read_status()


def move(servo):
    servo.move_to(1000, speed=50, force=25)


# Simulator options, the operation, whether length framing is on (so that a silent line is
# given up after 20 ms + the base instead of 2.56 s + the base), what is raised.
FAULTS = [
    (["--silent"], read_position, True, zentravo.Timeout, zentravo.Errc.timeout, "Read timeout (no data)", 0),
    (["--drop-every", 1], move, True, zentravo.Timeout, zentravo.Errc.timeout, "Read timeout (no data)", 0),
    (["--delay-ms", 300], read_status, True, zentravo.Timeout, zentravo.Errc.timeout, "Read timeout (no data)", 0),
    (["--crc-error-every", 1], read_position, False, zentravo.CrcError, zentravo.Errc.crc, "CRC Error", 0),
    (["--split-reply-ms", 150], read_status, False, zentravo.CrcError, zentravo.Errc.crc, "CRC Error", 0),
    (["--wrong-slave"], read_status, False, zentravo.SlaveMismatch, zentravo.Errc.slave_mismatch,
     "Response slave address mismatch", 0),
    (["--exception", 4], move, False, zentravo.ModbusException, zentravo.Errc.modbus_exception,
     "Modbus exception (code 4)", 4),
    # An exception reply to a read keeps the length check's text, and its code.
    (["--exception", 2], read_position, False, zentravo.ModbusException, zentravo.Errc.modbus_exception,
     "Response data length mismatch", 2),
]


@pytest.mark.parametrize("options, operation, length_framing, cls, code, detail, exception_code", FAULTS,
                         ids=[" ".join(map(str, row[0])) for row in FAULTS])
def test_fault_raises_its_class(simulator, options, operation, length_framing, cls, code, detail,
                                exception_code):
    sim = simulator(*options)
    with zentravo.Servo(sim.port, timeout=0.05) as servo:
        servo.set_length_framing(length_framing)
        with pytest.raises(cls) as caught:
            operation(servo)
    error = caught.value
    assert type(error) is cls
    assert isinstance(error, zentravo.Error) and isinstance(error, RuntimeError)
    assert isinstance(error, TimeoutError) == (cls is zentravo.Timeout)
    shown = PREFIX + detail + (f" ({EXCEPTIONS[exception_code]})" if exception_code else "")
    assert str(error) == shown
    assert (error.code, error.detail, error.exception_code) == (code, detail, exception_code)


# What str() says of each exception code after the library's text, as the tool and the bridge
# say it: the code's standard meaning, or only the code when it has none.
EXCEPTIONS = {
    1: "Modbus exception 1: illegal function",
    2: "Modbus exception 2: illegal data address",
    3: "Modbus exception 3: illegal data value",
    4: "Modbus exception 4: server device failure",
    5: "Modbus exception 5: acknowledge",
    6: "Modbus exception 6: server device busy",
    8: "Modbus exception 8: memory parity error",
    10: "Modbus exception 10: gateway path unavailable",
    11: "Modbus exception 11: gateway target failed to respond",
    7: "Modbus exception 7",
    255: "Modbus exception 255",
}


@pytest.mark.parametrize("exception_code", list(EXCEPTIONS))
def test_exception_reply_shows_its_code_and_meaning(simulator, exception_code):
    sim = simulator("--exception", exception_code)
    with zentravo.Servo(sim.port, timeout=0.05) as servo:
        with pytest.raises(zentravo.ModbusException) as read:
            servo.read_holding_registers(0x0104, 2)
        with pytest.raises(zentravo.ModbusException) as write:
            servo.write_single_register(0x0104, 1)
    # The read's detail stays the library's length text; its message names the code.
    assert str(read.value) == PREFIX + f"Response data length mismatch ({EXCEPTIONS[exception_code]})"
    assert (read.value.detail, read.value.exception_code) == ("Response data length mismatch", exception_code)
    assert str(write.value) == PREFIX + f"Modbus exception (code {exception_code}) ({EXCEPTIONS[exception_code]})"
    assert (write.value.detail, write.value.exception_code) == (f"Modbus exception (code {exception_code})",
                                                                exception_code)


def test_hang_up_fails_the_read_then_the_write(simulator):
    sim = simulator("--hangup-after", 1)
    with zentravo.Servo(sim.port, timeout=0.05) as servo:
        servo.read_position()
        with pytest.raises(zentravo.ReadFailed, match="^Zentravo_p_rtu_Servo Error: Read failed$"):
            servo.read_position()
        with pytest.raises(zentravo.WriteFailed, match="^Zentravo_p_rtu_Servo Error: Write failed$") as caught:
            servo.read_position()
        assert caught.value.code == zentravo.Errc.write_failed


def test_late_reply_times_out_and_the_next_gets_its_own(simulator):
    sim = simulator("--late-every", 2, "--late-ms", 300)
    with zentravo.Servo(sim.port, timeout=0.05) as servo:
        servo.set_length_framing(True)
        servo.write_multiple_registers(0x0104, [11, 22])
        with pytest.raises(zentravo.Timeout):
            servo.read_register(0x0104)
        assert servo.read_register(0x0105) == 22


REFUSED = [
    (lambda s: s.move_to(0, speed=65536), "Value out of range: speed 65536 (-32768 to 65535)"),
    (lambda s: s.move_to(0, force=-32769), "Value out of range: force -32769 (-32768 to 65535)"),
    (lambda s: s.move_to(0, param_b=70000), "Value out of range: paramB 70000 (-32768 to 65535)"),
    (lambda s: s.set_speed(65536), "Value out of range: speed 65536 (-32768 to 65535)"),
    (lambda s: s.set_force(-40000), "Value out of range: force -40000 (-32768 to 65535)"),
    (lambda s: s.set_motion_param_a(99999), "Value out of range: paramA 99999 (-32768 to 65535)"),
    (lambda s: s.read_holding_registers(0x0418, 0), "Read count out of range: 0 (1-125)"),
    (lambda s: s.read_holding_registers(0x0418, 126), "Read count out of range: 126 (1-125)"),
    (lambda s: s.write_multiple_registers(0x0102, [0] * 124), "Write count out of range: 124 (1-123)"),
    (lambda s: s.write_multiple_registers(0x0102, []), "Write count out of range: 0 (1-123)"),
    # Numbers beyond the C++ parameter types, refused in the same way.
    (lambda s: s.write_single_register(0x0104, 65536), "Value out of range: value 65536 (0 to 65535)"),
    (lambda s: s.write_single_register(0x0104, -1), "Value out of range: value -1 (0 to 65535)"),
    (lambda s: s.write_single_register(-1, 0), "Value out of range: register -1 (0 to 65535)"),
    (lambda s: s.read_holding_registers(65536, 1), "Value out of range: first 65536 (0 to 65535)"),
    (lambda s: s.read_holding_registers(0x0418, 2 ** 64), f"Value out of range: count {2 ** 64} (1 to 125)"),
    (lambda s: s.read_register(0x10000), "Value out of range: register 65536 (0 to 65535)"),
    (lambda s: s.move_to(2 ** 31), "Value out of range: position 2147483648 (-2147483648 to 2147483647)"),
    (lambda s: s.set_target_position(-2 ** 31 - 1),
     "Value out of range: position -2147483649 (-2147483648 to 2147483647)"),
    (lambda s: s.move_to(0, speed=2 ** 40), f"Value out of range: speed {2 ** 40} (-32768 to 65535)"),
    (lambda s: s.set_motion_param_b(-2 ** 63), f"Value out of range: paramB {-2 ** 63} (-32768 to 65535)"),
    (lambda s: s.write_multiple_registers(0x0104, [70000]), "Value out of range: values[0] 70000 (0 to 65535)"),
    (lambda s: s.write_multiple_registers(0x0104, [1, -1]), "Value out of range: values[1] -1 (0 to 65535)"),
    (lambda s: s.write_multiple_registers(0x10000, [1]), "Value out of range: first 65536 (0 to 65535)"),
    (lambda s: s.bus.write_single_register(2 ** 70, 0x0104, 1), f"Value out of range: slave {2 ** 70} (1 to 247)"),
    (lambda s: s.bus.read_holding_registers(1, 0x0418, -2 ** 40), f"Value out of range: count {-2 ** 40} (1 to 125)"),
    (lambda s: s.bus.broadcast_write_single_register(0x0104, 65536), "Value out of range: value 65536 (0 to 65535)"),
    (lambda s: s.bus.broadcast_write_multiple_registers(0x0104, [2 ** 16]),
     "Value out of range: values[0] 65536 (0 to 65535)"),
    (lambda s: zentravo.Servo(s.bus, 2 ** 31), "Value out of range: slave 2147483648 (1 to 247)"),
    (lambda s: zentravo.Servo(s.port, baud=0), "Value out of range: baud 0 (1 to 2147483647)"),
    (lambda s: zentravo.Rs485(delay_before_send_ms=-1),
     "Value out of range: delay_before_send_ms -1 (0 to 4294967295)"),
    (lambda s: zentravo.Rs485(delay_after_send_ms=2 ** 32),
     "Value out of range: delay_after_send_ms 4294967296 (0 to 4294967295)"),
    (lambda s: s.samples(-1), "Value out of range: interval -1.0 (0 s or more)"),
    (lambda s: s.start_monitoring(math.nan), "Value out of range: interval nan (0 s or more)"),
]


@pytest.mark.parametrize("operation, detail", REFUSED, ids=[row[1] for row in REFUSED])
def test_refused_before_anything_is_sent(servo, sim, operation, detail):
    sent = []
    servo.set_frame_observer(lambda direction, frame: sent.append(frame))
    with pytest.raises(zentravo.ValueOutOfRange) as caught:
        operation(servo)
    assert isinstance(caught.value, ValueError)
    assert str(caught.value) == PREFIX + detail
    assert caught.value.code == zentravo.Errc.value_out_of_range
    assert sent == [] and sim.requests() == []
    assert not servo.monitoring


@pytest.mark.parametrize("slave", [0, 248, 256, -256, 257])
def test_slave_outside_1_to_247_is_refused_before_anything_is_sent(sim, slave):
    # Sent, the low byte of 0, 256 or -256 would reach every controller, that of 257 controller 1.
    calls = {
        "Servo(port)": lambda bus: zentravo.Servo(sim.port, slave=slave),
        "Servo(bus)": lambda bus: zentravo.Servo(bus, slave),
        "read_holding_registers": lambda bus: bus.read_holding_registers(slave, 0x0418, 2),
        "write_single_register": lambda bus: bus.write_single_register(slave, 0x0104, 50),
        "write_multiple_registers": lambda bus: bus.write_multiple_registers(slave, 0x0102, [0, 9000]),
    }
    sent = []
    with zentravo.Bus(sim.port, timeout=0.1) as bus:
        bus.set_frame_observer(lambda direction, frame: sent.append(frame))
        for name, call in calls.items():
            with pytest.raises(zentravo.ValueOutOfRange) as caught:
                call(bus)
            assert str(caught.value) == PREFIX + f"Value out of range: slave {slave} (1 to 247)", name
            assert caught.value.code == zentravo.Errc.value_out_of_range, name
    assert sent == [] and sim.requests() == []


def test_first_and_last_slave_are_accepted(simulator):
    sim = simulator("--slave", "1,247")
    with zentravo.Bus(sim.port, timeout=0.1) as bus:
        for slave in (1, 247):
            bus.write_single_register(slave, 0x0106, slave)
            assert zentravo.Servo(bus, slave).read_register(0x0106) == slave
    with zentravo.Servo(sim.port, slave=247, timeout=0.1) as servo:
        assert servo.read_register(0x0106) == 247


WRONG_TYPES = [
    lambda s: s.write_single_register(0x0104, 1.0),
    lambda s: s.write_single_register("260", 1),
    lambda s: s.read_holding_registers(0x0104, None),
    lambda s: s.move_to("9000"),
    lambda s: s.bus.write_single_register(1.5, 0x0104, 1),
    lambda s: s.write_multiple_registers(0x0104, [1, 2.0]),
    lambda s: zentravo.Servo(s.port, parity=1),
    lambda s: s.samples("0.1"),
]


@pytest.mark.parametrize("operation", WRONG_TYPES)
def test_values_of_another_type_stay_type_errors(servo, sim, operation):
    with pytest.raises(TypeError) as caught:
        operation(servo)
    assert not isinstance(caught.value, zentravo.Error)
    assert sim.requests() == []


def test_an_object_with_index_passes_as_an_int(servo):
    class Number:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            return self.value

    servo.write_single_register(Number(0x0106), Number(7))
    assert servo.read_register(Number(0x0106)) == 7
    with pytest.raises(zentravo.ValueOutOfRange):
        servo.read_register(Number(0x10000))


def test_transaction_before_connect_is_not_connected(sim):
    servo = zentravo.Servo(sim.port)
    with pytest.raises(zentravo.NotConnected) as caught:
        servo.read_status()
    assert str(caught.value) == PREFIX + "Not connected"


def test_missing_port_raises_with_the_os_error():
    servo = zentravo.Servo("/dev/zentravo-no-such-port")
    lines = []
    servo.set_output(lambda channel, line: lines.append((channel, line)))
    with pytest.raises(zentravo.ConnectError) as caught:
        servo.connect()
    error = caught.value
    assert isinstance(error, OSError) and isinstance(error, zentravo.Error)
    assert str(error) == "Cannot open serial port /dev/zentravo-no-such-port: No such file or directory"
    assert (error.code, error.os_error) == (zentravo.Errc.open_failed, errno.ENOENT)
    assert (error.errno, error.strerror, error.filename) == (errno.ENOENT, "No such file or directory",
                                                             "/dev/zentravo-no-such-port")
    # The library's own line, as its console shows it.
    assert error.detail == "Error opening serial port: /dev/zentravo-no-such-port (Error: 2)"
    assert lines == [(zentravo.Channel.err, error.detail)]
    assert not servo.connected


def test_port_in_use_raises_for_the_second_client(sim):
    with zentravo.Servo(sim.port) as first:
        with pytest.raises(zentravo.ConnectError) as caught:
            zentravo.Bus(sim.port).connect()
        # Root is refused by the advisory lock, anyone else by the exclusive-use flag first.
        error = caught.value
        assert error.os_error in (errno.EAGAIN, errno.EBUSY)
        assert error.errno == error.os_error
        assert str(error) == f"Cannot open serial port {sim.port}: {os.strerror(error.errno)}"
        assert first.connected


def test_not_a_serial_line_fails_at_its_step():
    with pytest.raises(zentravo.ConnectError) as caught:
        with zentravo.Servo("/dev/null"):
            pytest.fail("connected to /dev/null")
    assert caught.value.code == zentravo.Errc.get_state_failed
    assert str(caught.value) == "Cannot set up serial port /dev/null: Error getting serial state"
    assert (caught.value.detail, caught.value.filename, caught.value.errno) == ("Error getting serial state",
                                                                                "/dev/null", None)


def test_every_code_has_a_class_of_its_own():
    for name, code in zentravo.Errc.__members__.items():
        if code in (zentravo.Errc.none, zentravo.Errc.other):
            continue
        error = _errors._from_sdk(code, "message", "detail", 0)
        assert type(error) is not zentravo.Error, name
        assert error.code == code, name


def test_reconnect_opens_a_lost_line_again_and_retries_ask_again(simulator, tmp_path):
    link = tmp_path / "line"
    first = simulator("--link", link, "--hangup-after", 1)
    with zentravo.Servo(str(link), timeout=0.05, reconnect=True) as servo:
        servo.read_position()
        with pytest.raises(zentravo.ReadFailed):
            servo.read_position()
        # The simulator ends with the line, and removes the path; until another serves it, the
        # port does not open.
        first.process.wait(timeout=10)
        with pytest.raises(zentravo.NotConnected):
            servo.read_position()
        assert not servo.connected
        simulator("--link", link)
        # The backoff allows an attempt within 0.5 s; a few more polls allow for the new line.
        for _ in range(40):
            try:
                servo.read_position()
                break
            except zentravo.NotConnected:
                time.sleep(0.05)
        else:
            pytest.fail("the line did not come back")
        assert servo.connected
    # Every second request goes unanswered: one retry gets each read through.
    sim = simulator("--drop-every", 2)
    with zentravo.Servo(sim.port, timeout=0.05, retries=1) as servo:
        for _ in range(4):
            servo.read_position()
    with zentravo.Servo(sim.port, timeout=0.05) as servo:
        with pytest.raises(zentravo.Timeout):
            for _ in range(4):
                servo.read_position()
    with pytest.raises(ValueError):
        zentravo.Servo(sim.port, retries=-1)


def test_errors_on_a_shared_bus_name_the_slave_and_the_port(simulator):
    sim = simulator("--slave", 1)
    with zentravo.Bus(sim.port, timeout=0.05) as bus:
        absent = zentravo.Servo(bus, 2)
        calls = [absent.read_position, lambda: absent.move_to(100), absent.read_status,
                 lambda: bus.read_holding_registers(2, 0x0418, 2), lambda: bus.write_single_register(2, 0x0104, 1),
                 lambda: bus.write_multiple_registers(2, 0x0104, [1, 2])]
        for call in calls:
            with pytest.raises(zentravo.Timeout) as caught:
                call()
            error = caught.value
            assert str(error) == PREFIX + f"Read timeout (no data) (slave 2 on {sim.port})"
            assert (error.slave, error.port, error.detail) == (2, sim.port, "Read timeout (no data)")
        with absent.samples(0.01) as samples:
            failed = next(samples).error
        assert type(failed) is zentravo.Timeout and str(failed) == str(error)
        # A refused argument is about the call, not the line.
        with pytest.raises(zentravo.ValueOutOfRange) as caught:
            absent.read_holding_registers(0x0418, 0)
        assert caught.value.slave is None and str(caught.value) == PREFIX + "Read count out of range: 0 (1-125)"
        assert zentravo.Servo(bus, 1).read_position() == 0
    # A controller on a port of its own: the library's text alone, as the tests above show.
    with zentravo.Servo(sim.port, slave=2, timeout=0.05) as own:
        own.set_length_framing(True)
        with pytest.raises(zentravo.Timeout) as caught:
            own.read_position()
    assert (str(caught.value), caught.value.slave, caught.value.port) == (PREFIX + "Read timeout (no data)", None, None)
