#!/usr/bin/python3
"""What a status read costs from Python: this package, the C++ client under it, and pymodbus.

Starts the simulated controller on a pseudo-terminal and takes, in interleaved rounds (each round
in another order), COUNT reads of the four reported registers of controller 1 by each client in
turn, GAP_US apart, each client opening the line for its turn and closing it after. Every reply
is checked. Prints, per client, the median over the rounds of the CPU time of its process per
read (user and system, the gaps' sleeps included alike) and of the reads' own wall time, and the
CPU against the C++ client's and pymodbus's.

    PYTHONPATH=build/python bench/python_bench.py --sim build/bench/sim/zentravo-sim \
        --cpp build/bench/bench/zentravo_bench_status_reads [--pace] [--rounds 10] [--count 500]

pymodbus (Debian's python3-pymodbus) is needed only here; without it its column is left out.
"""

import argparse
import statistics
import subprocess
import sys
import time

import zentravo

REPORT_BLOCK = 0x0418
REPORT_SIZE = 4


def zentravo_reads(port, count, gap):
    with zentravo.Servo(port, slave=1, baud=115200, timeout=1.0) as servo:
        wall = 0.0
        cpu = time.process_time()
        for _ in range(count):
            time.sleep(gap)
            start = time.perf_counter()
            status = servo.read_status()
            wall += time.perf_counter() - start
            if status != (0, 0, 0):
                raise RuntimeError(f"zentravo: unexpected status {status}")
        cpu = time.process_time() - cpu
    return cpu / count, wall / count


def pymodbus_reads(port, count, gap):
    from pymodbus.client import ModbusSerialClient

    client = ModbusSerialClient(port, baudrate=115200, timeout=1)
    if not client.connect():
        raise RuntimeError(f"pymodbus: cannot open {port}")
    try:
        wall = 0.0
        cpu = time.process_time()
        for _ in range(count):
            time.sleep(gap)
            start = time.perf_counter()
            reply = client.read_holding_registers(REPORT_BLOCK, REPORT_SIZE, slave=1)
            wall += time.perf_counter() - start
            if reply.isError() or reply.registers != [0] * REPORT_SIZE:
                raise RuntimeError(f"pymodbus: unexpected reply {reply}")
        cpu = time.process_time() - cpu
    finally:
        client.close()
    return cpu / count, wall / count


def cpp_reads(program, port, count, gap):
    done = subprocess.run([program, port, str(count), str(int(gap * 1e6)), "0"],
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"C++ client: {done.stderr.strip()}")
    cpu_us, wall_us = (float(v) for v in done.stdout.split())
    return cpu_us / 1e6, wall_us / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="the zentravo-sim program")
    parser.add_argument("--cpp", required=True, help="the zentravo_bench_status_reads program")
    parser.add_argument("--pace", action="store_true", help="the simulator sends at 10 bits a byte")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--count", type=int, default=500)
    parser.add_argument("--gap-us", type=int, default=2000)
    args = parser.parse_args()
    gap = args.gap_us / 1e6

    clients = {
        "zentravo (Python)": lambda port: zentravo_reads(port, args.count, gap),
        "C++ client": lambda port: cpp_reads(args.cpp, port, args.count, gap),
    }
    try:
        import pymodbus  # noqa: F401

        clients["pymodbus"] = lambda port: pymodbus_reads(port, args.count, gap)
    except ImportError:
        print("pymodbus is not installed: its column is left out", file=sys.stderr)

    sim = subprocess.Popen([args.sim] + (["--pace"] if args.pace else []),
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = sim.stdout.readline().strip()
        if not port:
            raise RuntimeError("the simulator named no port")
        results = {name: [] for name in clients}
        names = list(clients)
        for round_ in range(args.rounds):
            order = names[round_ % len(names):] + names[:round_ % len(names)]
            for name in order:
                results[name].append(clients[name](port))
    finally:
        sim.terminate()
        sim.wait()

    line = "paced" if args.pace else "unpaced"
    print(f"{args.rounds} rounds x {args.count} status reads each, {args.gap_us} us apart, {line} line")
    print(f"{'client':<20} {'CPU us/read':>12} {'wall us/read':>13} {'CPU / C++':>10} {'CPU / pymodbus':>15}")
    cpu = {name: statistics.median(c for c, _ in runs) for name, runs in results.items()}
    for name, runs in results.items():
        wall = statistics.median(w for _, w in runs)
        against_cpp = cpu[name] / cpu["C++ client"]
        against_pymodbus = f"{cpu[name] / cpu['pymodbus']:15.2f}" if "pymodbus" in cpu else f"{'-':>15}"
        print(f"{name:<20} {cpu[name] * 1e6:12.1f} {wall * 1e6:13.1f} {against_cpp:10.2f} {against_pymodbus}")


if __name__ == "__main__":
    main()
