"""zentravo.aio: awaitable calls in the bus's order, and cancelling them."""

import asyncio
import os
import time

import pytest

import zentravo
from zentravo import aio

FACTOR = float(os.environ.get("ZENTRAVO_TEST_TIME_FACTOR", "1"))
# A call that waited out its reply would end 4.5 s after the cancel here.
BOUND_S = min(1.5 * FACTOR, 4.0)


async def _requests_reach(sim, count):
    deadline = time.monotonic() + 10 * FACTOR
    while sim.log().count(" request ") < count and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    return sim.log().count(" request ")


def test_cancelled_calls_end_at_once_and_free_the_line(simulator):
    sim = simulator("--silent")

    async def main():
        servo = aio.Servo(sim.port, timeout=5)
        await servo.connect()
        under_way = asyncio.create_task(servo.read_position())
        queued = asyncio.create_task(servo.read_speed())
        assert await _requests_reach(sim, 1) == 1
        # A call still queued never goes out.
        queued.cancel()
        with pytest.raises(asyncio.CancelledError):
            await queued
        cancelled = time.monotonic()
        under_way.cancel()
        with pytest.raises(asyncio.CancelledError):
            await under_way
        # The bus's lock is free: the transaction has ended, not only the task.
        assert await asyncio.to_thread(lambda: servo.sync.connected)
        took = time.monotonic() - cancelled
        assert took < BOUND_S
        assert sim.log().count(" request ") == 1
        # The close waits out the late answer, unless cancelled too.
        asyncio.get_running_loop().call_later(0.2, servo.sync.bus.cancel)
        await servo.close()

    asyncio.run(main())


def test_cancelled_samples_loop_stops_the_monitor_at_once(simulator):
    sim = simulator("--silent")

    async def main():
        servo = aio.Servo(sim.port, timeout=5)
        await servo.connect()

        async def loop():
            async for _ in servo.samples(0.1):
                pass

        task = asyncio.create_task(loop())
        assert await _requests_reach(sim, 1) == 1
        cancelled = time.monotonic()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert time.monotonic() - cancelled < 0.5 * FACTOR
        while servo.sync.monitoring and time.monotonic() - cancelled < 10 * FACTOR:
            await asyncio.sleep(0.01)
        assert not servo.sync.monitoring
        assert time.monotonic() - cancelled < BOUND_S

    asyncio.run(main())


def test_tasks_on_one_line_keep_the_order_of_their_calls(simulator):
    sim = simulator("--slave", "1-2")

    async def main():
        async with aio.Bus(sim.port, timeout=0.5) as bus:
            servos = [aio.Servo(bus, 1), aio.Servo(bus, 2)]
            calls = []
            for value in range(12):
                servo = servos[value % 2]
                calls += [servo.write_single_register(0x0104, value), servo.read_register(0x0104)]
            calls.append(bus.read_holding_registers(2, 0x0104, 1))
            return await asyncio.gather(*(asyncio.create_task(call) for call in calls))

    expected = [result for value in range(12) for result in (None, value)] + [[11]]
    assert asyncio.run(main()) == expected
    # Slave and function of each request, in the order the tasks made their calls.
    made = [f"0{value % 2 + 1} {function}" for value in range(12) for function in ("06", "03")] + ["02 03"]
    assert [request[:5] for request in sim.requests()] == made


def test_a_failure_raises_the_library_error(simulator):
    sim = simulator("--silent")

    async def main():
        async with aio.Servo(sim.port, timeout=0.05) as servo:
            with pytest.raises(zentravo.Timeout):
                await servo.read_status()

    asyncio.run(main())
