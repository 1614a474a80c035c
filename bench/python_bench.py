"""CPU and wall time per status read (the 4-register report block) on one simulated line: the
Python package on the main thread (the call handed to a thread of its own, so that Ctrl-C ends
it) and on another thread (run where it is called), the C++ client (zentravo_bench_status), and
pymodbus when it is installed, which nothing else in the project needs. The masters take turns
in each round, each opening the port for its round; the figures are the medians over the rounds.

    PYTHONPATH=build/python/python python3 bench/python_bench.py --sim build/python/sim/zentravo-sim \
        --cpp build/bench/bench/zentravo_bench_status [--count 2000] [--rounds 10]
"""

import argparse
import statistics
import subprocess
import threading
import time

import zentravo

try:
    from pymodbus.client import ModbusSerialClient
except ImportError:
    ModbusSerialClient = None


def python_reads(port, count, on_main_thread):
    servo = zentravo.Servo(port, slave=1, timeout=1.0)
    servo.connect()
    servo.read_status()
    measured = {}

    def reads():
        cpu, wall = time.process_time(), time.perf_counter()
        for _ in range(count):
            servo.read_status()
        measured["cpu"], measured["wall"] = time.process_time() - cpu, time.perf_counter() - wall

    if on_main_thread:
        reads()
    else:
        thread = threading.Thread(target=reads)
        thread.start()
        thread.join()
    servo.close()
    return measured["cpu"] * 1e6 / count, measured["wall"] * 1e6 / count


def pymodbus_reads(port, count):
    client = ModbusSerialClient(port=port, baudrate=115200, timeout=1.0)
    client.connect()
    client.read_holding_registers(0x0418, 4, slave=1)
    cpu, wall = time.process_time(), time.perf_counter()
    for _ in range(count):
        reply = client.read_holding_registers(0x0418, 4, slave=1)
        if reply.isError():
            raise RuntimeError(f"pymodbus: {reply}")
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    client.close()
    return cpu * 1e6 / count, wall * 1e6 / count


def cpp_reads(program, port, count):
    out = subprocess.run([program, port, str(count)], check=True, stdout=subprocess.PIPE, text=True).stdout
    cpu, wall = (float(word) for word in out.split())
    return cpu / count, wall / count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--cpp", required=True)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    sim = subprocess.Popen([args.sim], stdout=subprocess.PIPE, text=True)
    try:
        port = sim.stdout.readline().strip()
        masters = {
            "C++ client": lambda: cpp_reads(args.cpp, port, args.count),
            "Python, main thread": lambda: python_reads(port, args.count, True),
            "Python, other thread": lambda: python_reads(port, args.count, False),
        }
        if ModbusSerialClient is not None:
            masters[f"pymodbus {__import__('pymodbus').__version__}"] = lambda: pymodbus_reads(port, args.count)
        results = {name: [] for name in masters}
        for _ in range(args.rounds):
            for name, run in masters.items():
                results[name].append(run())
    finally:
        sim.terminate()
        sim.wait()
    base = statistics.median(cpu for cpu, _ in results["C++ client"])
    print(f"{args.rounds} rounds of {args.count} status reads each; medians over the rounds")
    print("| master | CPU per read (µs) | × C++ | wall per read (µs) |")
    print("|---|---|---|---|")
    for name, figures in results.items():
        cpu = statistics.median(c for c, _ in figures)
        wall = statistics.median(w for _, w in figures)
        print(f"| {name} | {cpu:.1f} | {cpu / base:.2f} | {wall:.1f} |")


if __name__ == "__main__":
    main()
