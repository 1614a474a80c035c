"""Every operation of the client against the simulated controller."""

import logging
import time

import pytest

import zentravo

MOTION_BLOCK = 0x0102
REPORT_BLOCK = 0x0418


def wait_until_still(servo, limit_s=5.0):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        status = servo.read_status()
        if status.speed == 0:
            return status
    pytest.fail("the motion did not end")


def test_move_to_loads_the_block_and_moves(servo):
    servo.move_to(3000, speed=100, force=40, param_a=7, param_b=8)
    # The trigger word reads back 0 once taken.
    assert servo.read_holding_registers(MOTION_BLOCK, 7) == [0, 3000, 100, 40, 7, 8, 0]
    moving = servo.read_status()
    assert moving.speed == 100 and moving.current == 20  # force / 2 while moving
    assert 0 < moving.position < 3000
    wait_until_still(servo)
    assert servo.read_position() == 3000
    assert servo.read_speed() == 0
    assert servo.read_current() == 0


def test_status_reads_all_three_values_at_rest(servo):
    servo.move_to(-1500, speed=100, force=30)
    status = wait_until_still(servo)
    assert (status.position, status.speed, status.current) == (-1500, 0, 0)
    assert repr(status) == "Status(position=-1500, speed=0, current=0)"
    # The position's two words: high word first, two's complement.
    assert servo.read_holding_registers(REPORT_BLOCK, 2) == [0xFFFF, 0x10000 - 1500]
    assert servo.read_register(REPORT_BLOCK + 1) == 0x10000 - 1500


def test_setters_load_without_moving_and_trigger_starts(servo):
    servo.set_target_position(-200)
    servo.set_speed(10)  # 1000 units/s: 0.2 s to -200
    servo.set_force(10)
    servo.set_motion_param_a(11)
    servo.set_motion_param_b(12)
    assert servo.read_holding_registers(MOTION_BLOCK, 7) == [0xFFFF, 0x10000 - 200, 10, 10, 11, 12, 0]
    assert servo.read_status().speed == 0
    servo.trigger_motion()
    assert servo.read_speed() == -10  # opening: toward smaller positions
    assert servo.read_current() == 5
    assert wait_until_still(servo).position == -200


def test_move_without_trigger_only_loads(servo):
    servo.move_to(4000, speed=20, force=20, trigger=False)
    assert servo.read_holding_registers(MOTION_BLOCK, 2) == [0, 4000]
    assert servo.read_status().speed == 0
    assert servo.read_position() == 0


def test_raw_register_writes(servo):
    servo.write_single_register(0x0106, 0xBEEF)
    servo.write_multiple_registers(0x0104, [33, 44])
    servo.write_multiple_registers(0x0107, iter([0x1234]))
    assert servo.read_holding_registers(0x0104, 4) == [33, 44, 0xBEEF, 0x1234]


def test_object_in_the_way_stops_a_closing_motion(simulator):
    sim = simulator("--object-at", 600)
    with zentravo.Servo(sim.port, timeout=0.1) as servo:
        servo.move_to(5000, speed=100, force=40)
        time.sleep(0.2)
        assert servo.read_status() == servo.read_status()
        status = servo.read_status()
        assert (status.position, status.speed, status.current) == (600, 0, 80)


def test_calculate_crc():
    # A read of 0x0418-0x0419 from slave 1 goes out as 01 03 04 18 00 02 45 3C.
    assert zentravo.Servo.calculate_crc(bytes.fromhex("010304180002")) == 0x3C45
    assert zentravo.Servo.calculate_crc(b"") == 0xFFFF


def with_crc(frame):
    return frame + zentravo.Servo.calculate_crc(frame).to_bytes(2, "little")


def test_frames_are_observed_as_sent_and_received(servo, sim):
    frames = []
    servo.set_frame_observer(lambda direction, frame: frames.append((direction, frame)))
    servo.read_position()
    servo.set_frame_observer(None)
    servo.read_position()
    assert frames == [
        (zentravo.FrameDirection.request, bytes.fromhex("010304180002453C")),
        (zentravo.FrameDirection.reply, with_crc(bytes.fromhex("01030400000000"))),
    ]
    assert sim.requests()[-2:] == ["01 03 04 18 00 02 45 3C"] * 2


def test_trigger_line_goes_to_logging_by_default(servo, caplog):
    with caplog.at_level(logging.INFO, logger="zentravo"):
        servo.move_to(100, speed=50, force=25)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("zentravo", logging.INFO, "已触发运动到位置 100，速度 50%，力 25%")]


def test_output_sink_gets_lines_or_drops_them(servo, caplog):
    lines = []
    servo.set_output(lambda channel, line: lines.append((channel, line)))
    servo.move_to(100, speed=50, force=25)
    assert lines == [(zentravo.Channel.out, "已触发运动到位置 100，速度 50%，力 25%")]
    servo.set_output(None)
    with caplog.at_level(logging.DEBUG):
        servo.move_to(200)
    assert len(lines) == 1 and not caplog.records


def test_length_framing_keeps_every_answer(servo):
    servo.set_length_framing(True)
    servo.move_to(700, speed=100, force=40)
    assert wait_until_still(servo).position == 700
    assert servo.read_holding_registers(MOTION_BLOCK, 7) == [0, 700, 100, 40, 60, 60, 0]
    servo.set_length_framing(False)
    assert servo.read_position() == 700


def test_length_framing_is_the_default(simulator):
    # A silent controller is given up after 10 ms x 2 + the timeout base with length framing,
    # after 10 ms x 256 + the base (2.61 s) without.
    sim = simulator("--silent")
    with zentravo.Servo(sim.port, timeout=0.05) as servo:
        started = time.monotonic()
        with pytest.raises(zentravo.Timeout):
            servo.read_position()
        assert time.monotonic() - started < 1.5


def test_controllers_at_two_addresses_share_one_bus(simulator):
    sim = simulator("--slave", "1,2")
    with zentravo.Bus(sim.port, timeout=0.05) as bus:
        bus.set_length_framing(True)
        left, right, absent = zentravo.Servo(bus, 1), zentravo.Servo(bus, 2), zentravo.Servo(bus, 3)
        left.move_to(250, speed=100, force=40)
        right.move_to(-300, speed=100, force=40)
        with pytest.raises(zentravo.Timeout):
            absent.read_position()  # nobody answers address 3
        assert wait_until_still(left).position == 250
        assert wait_until_still(right).position == -300
        bus.write_single_register(2, 0x0106, 5)
        bus.write_multiple_registers(2, 0x0107, [6])
        assert bus.read_holding_registers(2, 0x0106, 2) == [5, 6]
        assert left.read_holding_registers(0x0106, 2) == [60, 60]
        assert right.bus is bus and right.slave == 2 and right.port == sim.port


def test_trigger_together_starts_every_loaded_controller(simulator):
    sim = simulator("--slave", "1,2")
    with zentravo.Bus(sim.port, timeout=0.05) as bus:
        left, right = zentravo.Servo(bus, 1), zentravo.Servo(bus, 2)
        left.move_to(2000, speed=20, force=10, trigger=False)
        right.move_to(-2000, speed=20, force=10, trigger=False)
        assert left.read_speed() == 0 and right.read_speed() == 0
        zentravo.trigger_together(bus)
        assert (left.read_speed(), right.read_speed()) == (20, -20)
    assert sim.requests()[-3].startswith("00 06 01 08 00 01")  # one broadcast of the trigger word


def test_broadcast_writes_reach_every_controller(simulator):
    sim = simulator("--slave", "1,2")
    with zentravo.Bus(sim.port, timeout=0.05) as bus:
        bus.broadcast_write_single_register(0x0106, 77)
        bus.broadcast_write_multiple_registers(0x0104, [9, 8])
        for slave in (1, 2):
            assert bus.read_holding_registers(slave, 0x0104, 3) == [9, 8, 77]
    assert [r[:2] for r in sim.requests()[:2]] == ["00", "00"]


@pytest.mark.parametrize("options, target, state, rest", [
    ((), 3000, "reached", 3000),
    ((), -2500, "reached", -2500),
    (("--object-at", 2000), 5000, "blocked", 2000),
])
def test_wait_settled_returns_where_the_motion_rests(simulator, options, target, state, rest):
    sim = simulator(*options)
    with zentravo.Servo(sim.port, slave=1, timeout=0.1) as servo:
        start = servo.read_position()
        servo.move_to(target, speed=100, force=30)
        motion = servo.wait_settled(start)
        assert (motion.settled, motion.state, motion.position, motion.target, motion.start) == (
            True, state, rest, target, start)
        assert servo.read_status().speed == 0
        assert repr(motion) == (f"Settled(state='{state}', position={rest}, target={target}, "
                                f"current={motion.current})")


def test_wait_settled_times_out_while_it_moves(servo):
    servo.move_to(2_000_000, speed=1, force=30)
    motion = servo.wait_settled(0, timeout=0.3)
    assert not motion.settled
    assert motion.state == "moving"
    assert motion.target == 2_000_000
