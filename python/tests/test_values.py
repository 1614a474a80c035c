"""What the module hands out are plain Python values: the status a named tuple, the enumerations
IntEnums, both picklable; and the line settings keep what they are given."""

import enum
import os
import pickle
import time

import pytest

import zentravo


def test_status_is_a_named_tuple(servo):
    servo.move_to(-1200, speed=100)
    status = servo.read_status()
    assert type(status) is zentravo.Status
    position, speed, current = status
    assert (position, speed, current) == (status.position, status.speed, status.current)
    assert status == zentravo.Status(position=position, speed=speed, current=current)
    assert status != zentravo.Status(position + 1, speed, current)
    assert hash(status) == hash(zentravo.Status(position, speed, current))
    assert pickle.loads(pickle.dumps(status)) == status
    assert repr(zentravo.Status(-1200, 0, 5)) == "Status(position=-1200, speed=0, current=5)"
    with pytest.raises(AttributeError):
        status.position = 0  # type: ignore[misc]


def test_a_sample_carries_a_status(servo):
    with servo.samples(0.01) as samples:
        sample = next(samples)
    assert type(sample.status) is zentravo.Status
    assert sample.status == servo.read_status()


ENUMS = {
    zentravo.Errc: None,
    zentravo.Parity: ["none", "even", "odd"],
    zentravo.StopBits: ["one", "two"],
    zentravo.Channel: ["out", "err"],
    zentravo.FrameDirection: ["request", "reply"],
}


@pytest.mark.parametrize("cls", list(ENUMS), ids=lambda cls: cls.__name__)
def test_enumerations_are_int_enums(cls):
    assert issubclass(cls, enum.IntEnum)
    names = ENUMS[cls] or list(cls.__members__)
    assert [member.name for member in cls] == names
    for value, member in enumerate(cls):
        assert member == value and cls(value) is member
        assert pickle.loads(pickle.dumps(member)) is member
    assert repr(cls(0)) == f"<{cls.__name__}.{names[0]}: 0>"


def test_errc_has_the_library_codes_in_order():
    assert zentravo.Errc.none == 0 and zentravo.Errc.timeout == 6
    assert list(zentravo.Errc)[-1] is zentravo.Errc.cancelled


def test_callbacks_get_enum_members(servo):
    directions = []
    servo.set_frame_observer(lambda direction, frame: directions.append(direction))
    servo.read_position()
    assert directions == [zentravo.FrameDirection.request, zentravo.FrameDirection.reply]
    assert all(type(d) is zentravo.FrameDirection for d in directions)
    with pytest.raises(zentravo.ValueOutOfRange) as caught:
        servo.read_holding_registers(0x0418, 0)
    assert caught.value.code is zentravo.Errc.value_out_of_range


def test_rs485_keeps_each_delay_where_it_was_given():
    rs485 = zentravo.Rs485(delay_before_send_ms=3, delay_after_send_ms=7)
    assert (rs485.enabled, rs485.delay_before_send_ms, rs485.delay_after_send_ms) == (True, 3, 7)
    assert repr(rs485) == "Rs485(enabled=True, delay_before_send_ms=3, delay_after_send_ms=7)"
    off = zentravo.Rs485(enabled=False, delay_after_send_ms=2 ** 32 - 1)
    assert (off.enabled, off.delay_before_send_ms, off.delay_after_send_ms) == (False, 0, 2 ** 32 - 1)


def test_the_documented_default_timeout_is_the_one_a_silent_controller_gets(simulator):
    # Timed with the default base of 1.0 s: what Bus and Servo say a silent controller costs.
    for doc in (zentravo.Bus.__init__.__doc__, zentravo.Servo.__init__.__doc__):
        assert "(1.02 s" in doc
    assert "20 ms + the base with length framing" in zentravo.Bus.__init__.__doc__
    sim = simulator("--silent")
    factor = float(os.environ.get("ZENTRAVO_TEST_TIME_FACTOR", "1"))
    with zentravo.Servo(sim.port) as servo:
        started = time.monotonic()
        with pytest.raises(zentravo.Timeout):
            servo.read_position()
        elapsed = time.monotonic() - started
    # 1.02 s; without length framing it would be 3.56 s.
    assert 1.02 <= elapsed < 2.0 * factor
