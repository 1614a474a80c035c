"""The GIL while a transaction waits, and several Python threads on one client."""

import threading
import time

import zentravo


def test_other_threads_run_while_a_transaction_waits(simulator):
    sim = simulator("--silent")
    # Without length framing a silent line is given up after 10 ms x 256 + the base: 2.61 s.
    with zentravo.Servo(sim.port, timeout=0.05) as servo:
        servo.set_length_framing(False)
        outcome = {}

        def transaction():
            started = time.monotonic()
            try:
                servo.read_position()
            except zentravo.Error as error:
                outcome["error"] = error
            outcome["seconds"] = time.monotonic() - started

        worker = threading.Thread(target=transaction)
        ticks = []
        worker.start()
        while worker.is_alive():
            ticks.append(time.monotonic())
            time.sleep(0.01)
        worker.join()
    assert isinstance(outcome["error"], zentravo.Timeout)
    assert outcome["seconds"] > 2.0
    # This thread went on all the time the other one waited on the line.
    assert len(ticks) > 100
    assert max(later - earlier for earlier, later in zip(ticks, ticks[1:])) < 0.5


def test_threads_share_one_client_without_mixing_transactions(servo):
    servo.set_length_framing(True)
    servo.write_multiple_registers(0x0104, [37, 41])
    failures = []

    def reader(register, expected):
        for _ in range(25):
            value = servo.read_register(register)
            if value != expected:
                failures.append((register, value))

    threads = [threading.Thread(target=reader, args=(0x0104 + i % 2, (37, 41)[i % 2])) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []


def test_observer_and_sink_run_while_another_thread_asks_for_the_bus(servo):
    # The observer runs under the bus's lock and takes the GIL: a thread that waited for that
    # lock holding the GIL would deadlock here.
    seen = []
    servo.set_frame_observer(lambda direction, frame: (seen.append(direction), time.sleep(0.001)))
    done = threading.Event()

    def poller():
        while not done.is_set():
            servo.connected
            repr(servo)

    thread = threading.Thread(target=poller)
    thread.start()
    try:
        for _ in range(20):
            servo.read_status()
    finally:
        done.set()
        thread.join(timeout=10)
    assert not thread.is_alive()
    assert seen.count(zentravo.FrameDirection.reply) == 20
