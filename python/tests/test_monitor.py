"""The live monitor: a Python callback on its thread, samples() as an iterator, its lines."""

import gc
import logging
import sys
import threading
import time

import pytest

import zentravo


class Collector:
    """Samples handed over on the monitor's thread, with a wait for a given count."""

    def __init__(self):
        self.samples = []
        self.threads = set()
        self._changed = threading.Condition()

    def __call__(self, sample):
        with self._changed:
            self.samples.append(sample)
            self.threads.add(threading.get_ident())
            self._changed.notify_all()

    def wait_for(self, count, limit_s=10):
        with self._changed:
            assert self._changed.wait_for(lambda: len(self.samples) >= count, limit_s), self.samples
            return list(self.samples)


def test_callback_gets_each_sample_on_the_monitor_thread(servo):
    collector = Collector()
    servo.move_to(1500, speed=50, force=30)  # 0.3 s of motion
    before = time.time()
    servo.start_monitoring(0.05, collector)
    assert servo.monitoring
    samples = collector.wait_for(8)
    servo.stop_monitoring()
    assert not servo.monitoring
    assert threading.get_ident() not in collector.threads and len(collector.threads) == 1
    assert all(s.error is None for s in samples)
    times = [s.time for s in samples]
    assert times == sorted(times) and before <= times[0] <= time.time()
    positions = [s.status.position for s in samples]
    assert positions == sorted(positions) and positions[-1] == 1500
    assert any(s.status.speed == 50 and s.status.current == 15 for s in samples)
    assert samples[-1].status.speed == 0
    count = len(collector.samples)
    time.sleep(0.2)
    assert len(collector.samples) == count  # stopped means no more calls


def test_failed_polls_come_as_samples_with_the_exception(simulator):
    sim = simulator("--crc-error-every", 2)
    with zentravo.Servo(sim.port, timeout=0.05) as servo:
        collector = Collector()
        servo.start_monitoring(0.02, collector)
        samples = collector.wait_for(4)
    failed = [s for s in samples if s.error is not None]
    good = [s for s in samples if s.error is None]
    assert failed and good
    assert all(isinstance(s.error, zentravo.CrcError) and s.status is None for s in failed)
    assert all(isinstance(s.status, zentravo.Status) for s in good)
    assert repr(failed[0]).startswith("Sample(time=") and "CrcError" in repr(failed[0])
    with pytest.raises(zentravo.CrcError):
        raise failed[0].error


def test_samples_iterator_stops_the_monitor_when_left(servo):
    servo.move_to(800, speed=100, force=40)
    seen = []
    for sample in servo.samples(0.02):
        seen.append(sample.status.position)
        if sample.status.speed == 0:
            break
    assert seen[-1] == 800
    assert not servo.monitoring
    with servo.samples(0.02) as samples:
        assert next(samples).status.position == 800
    assert not servo.monitoring
    assert list(samples) == []


def test_samples_end_when_the_monitor_is_stopped_elsewhere(servo):
    seen = []
    with servo.samples(0.02) as samples:
        for sample in samples:
            seen.append(sample)
            if len(seen) == 2:
                threading.Thread(target=servo.stop_monitoring).start()
    assert len(seen) >= 2 and not servo.monitoring
    # Stopped and started again with another callback: the iteration still ends.
    samples = servo.samples(0.02)
    next(samples)
    servo.stop_monitoring()
    servo.start_monitoring(0.02, lambda sample: None)
    list(samples)  # ends, with what came before the stop
    samples.close()
    assert servo.monitoring  # the other monitor is not the iterator's to stop
    servo.stop_monitoring()


def test_samples_refused_while_the_monitor_runs(servo):
    servo.start_monitoring(0.05, lambda sample: None)
    with pytest.raises(RuntimeError, match="runs already"):
        servo.samples(0.05)
    assert servo.monitoring
    servo.stop_monitoring()


def test_callback_exceptions_go_to_the_unraisable_hook_and_the_monitor_goes_on(servo, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append(info.exc_value))
    collector = Collector()
    calls = []

    def callback(sample):
        calls.append(sample)
        if len(calls) == 1:
            raise KeyError("from the callback")
        if len(calls) == 2:
            servo.stop_monitoring()  # its own thread cannot join itself
        collector(sample)

    servo.start_monitoring(0.02, callback)
    collector.wait_for(3)
    servo.stop_monitoring()
    assert isinstance(reported[0], KeyError)
    assert isinstance(reported[1], RuntimeError) and "own callback" in str(reported[1])


def test_monitor_lines_go_to_logging_without_a_callback(servo, caplog):
    with caplog.at_level(logging.INFO, logger="zentravo"):
        servo.start_monitoring(0.05)
        deadline = time.monotonic() + 5
        while sum("[实时数据]" in r.getMessage() for r in caplog.records) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        servo.stop_monitoring()
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "实时监控已启动。" and messages[-1] == "实时监控已停止。"
    assert "[实时数据] 位置:      0, 速度:   0, 电流:   0" in messages


def test_stop_while_the_callback_holds_the_gil(servo):
    busy = threading.Event()

    def spin(sample):
        busy.set()
        end = time.monotonic() + 0.3
        while time.monotonic() < end:
            pass

    servo.start_monitoring(0.0, spin)
    assert busy.wait(5)
    started = time.monotonic()
    servo.stop_monitoring()
    assert time.monotonic() - started < 5


def test_set_output_refused_while_monitoring(servo):
    servo.start_monitoring(0.05)
    with pytest.raises(RuntimeError, match="while monitoring"):
        servo.set_output(None)
    servo.stop_monitoring()
    servo.set_output(None)


def test_a_monitoring_servo_dropped_stops_its_monitor(sim):
    collector = Collector()
    servo = zentravo.Servo(sim.port, timeout=0.05)
    servo.connect()
    servo.start_monitoring(0.01, collector)
    collector.wait_for(2)
    del servo
    gc.collect()
    count = len(collector.samples)
    time.sleep(0.2)
    assert len(collector.samples) == count
    # Its port was its own, so it is closed: another client gets it.
    with zentravo.Servo(sim.port) as other:
        assert other.read_position() == 0
