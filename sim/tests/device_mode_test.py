#!/usr/bin/env python3
"""zentravo-sim --device on one end of a pseudo-terminal pair, spoken to byte by byte from the
other end: the program's line handling (framing by length, resynchronisation after silence, no
reply to bad CRC or another address) as a master on a real line sees it, and the stop bits, which
both ends of a pseudo-terminal pair share.
Usage: device_mode_test.py ZENTRAVO_SIM"""

import os
import select
import subprocess
import sys
import termios
import time
import tty


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(*body):
    crc = crc16(body)
    return bytes(body) + bytes([crc & 0xFF, crc >> 8])


# 300 bit/s: the frame silence, 3.5 characters, is 117 ms, so that a byte this test sends late on a
# loaded machine still falls within its frame.
BAUD = "300"


def read_reply(master, quiet=0.3, limit=2.0):
    """Bytes until `quiet` seconds pass without one, or `limit` in all."""
    got = b""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], quiet)
        if not ready:
            break
        got += os.read(master, 256)
    return got


def main():
    sim = sys.argv[1]
    master, slave = os.openpty()
    tty.setraw(master)
    path = os.ttyname(slave)
    proc = subprocess.Popen([sim, "--device", path, "--baud", BAUD, "--log"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    failures = []
    try:
        printed = proc.stdout.readline().strip()
        if printed != path:
            failures.append(f"printed {printed!r}, expected {path!r}")

        read_position = frame(0x01, 0x03, 0x04, 0x18, 0x00, 0x02)
        at_rest = frame(0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00)

        def exchange(what, send, expected, gap=0.0):
            for chunk in send:
                os.write(master, chunk)
                if gap:
                    time.sleep(gap)
            got = read_reply(master)
            if got != expected:
                failures.append(f"{what}: got {got.hex(' ')}, expected {expected.hex(' ')}")

        exchange("one read", [read_position], at_rest)
        exchange("a read byte by byte", [bytes([b]) for b in read_position], at_rest, gap=0.001)
        spoiled = read_position[:-1] + bytes([read_position[-1] ^ 0xFF])
        exchange("bad CRC, then a good frame at once", [spoiled + read_position], at_rest)
        exchange("another slave's frame, then ours", [frame(0x02, 0x03, 0x04, 0x18, 0x00, 0x02) + read_position],
                 at_rest)
        # Half a frame, a silence of 400 ms (3.5 characters are 117 ms), a whole frame.
        exchange("broken frame, silence, whole frame", [read_position[:5], read_position], at_rest, gap=0.4)
        exchange("unknown function ends at the silence", [frame(0x01, 0x2B, 0x0E, 0x01, 0x00)],
                 frame(0x01, 0xAB, 0x01))
        exchange("write single register is echoed", [frame(0x01, 0x06, 0x01, 0x04, 0x00, 0x21)],
                 frame(0x01, 0x06, 0x01, 0x04, 0x00, 0x21))
        exchange("read back", [frame(0x01, 0x03, 0x01, 0x04, 0x00, 0x01)], frame(0x01, 0x03, 0x02, 0x00, 0x21))

        def stop_bits(two):
            attributes = termios.tcgetattr(master)
            attributes[2] = attributes[2] | termios.CSTOPB if two else attributes[2] & ~termios.CSTOPB
            termios.tcsetattr(master, termios.TCSANOW, attributes)

        stop_bits(True)
        exchange("two stop bits on the master's end", [read_position], b"")
        stop_bits(False)
        exchange("one stop bit again", [read_position], at_rest)
    finally:
        proc.terminate()
        try:
            _, log = proc.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, log = proc.communicate()
            failures.append("the simulator did not end on SIGTERM")
        os.close(master)
        os.close(slave)
    if proc.returncode != 0:
        failures.append(f"exit status {proc.returncode}")
    for needle in ["-- ignored: bad CRC", "-- ignored: for slave 2", "noise 01 03 04 18 00 -- incomplete frame dropped",
                   "request 01 03 04 18 00 02 45 3C -- ignored: stop bits differ"]:
        if needle not in log:
            failures.append(f"log lacks {needle!r}")
    if failures:
        print("\n".join(["FAIL: " + f for f in failures] + ["log:", log]), file=sys.stderr)
        return 1
    print("device mode: framing, resynchronisation, ignored frames and stop bits as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
