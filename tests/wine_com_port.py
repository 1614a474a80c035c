#!/usr/bin/env python3
"""Runs the COM port tests built for Windows under Wine, on a COM port of the Wine prefix
linked to a new pseudo-terminal, and checks from the terminal's other end what Wine made of
the settings.

    wine_com_port.py WINE TEST_EXE

The prefix is $WINEPREFIX (Wine's default, ~/.wine, when unset). The link is a free comN,
N >= 40, removed at the end. Exits 0 when every check passed.
"""
import os
import pty
import re
import subprocess
import sys
import termios
import tty

TWO_STOP_BITS_TEST = "ComPort.TwoStopBitsAreWhatThePortReadsBack"


def free_link(dosdevices):
    """Makes and returns (link, port name) for the first free comN, N >= 40."""
    for number in range(40, 257):
        link = os.path.join(dosdevices, "com%d" % number)
        try:
            os.symlink("/dev/null", link)
        except FileExistsError:
            continue
        return link, "\\\\.\\COM%d" % number
    sys.exit("wine_com_port.py: no free COM port in " + dosdevices)


def run(wine, exe, port, gtest_filter, log):
    env = dict(os.environ, ZENTRAVO_TEST_COM_PORT=port, WINEDEBUG="-all")
    # Wine's own messages, and the server's dump when the terminal closes under it, go to the log.
    result = subprocess.run([wine, exe, "--gtest_filter=" + gtest_filter], env=env, stdout=subprocess.PIPE,
                            stderr=log, text=True, timeout=100)
    sys.stdout.write(result.stdout)
    return result.returncode == 0 and re.search(r"^\[  PASSED  \] [1-9]", result.stdout, re.M) is not None


def main():
    wine, exe = sys.argv[1], sys.argv[2]
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    dosdevices = os.path.join(prefix, "dosdevices")
    if not os.path.isdir(dosdevices):
        sys.exit("wine_com_port.py: no Wine prefix at %s (make one with wineboot -i)" % prefix)

    master, slave = pty.openpty()
    # Raw, as a serial line is: a new terminal's XON/XOFF would stay on through Wine.
    tty.setraw(slave)
    link, port = free_link(dosdevices)
    failures = []
    try:
        os.remove(link)
        os.symlink(os.ttyname(slave), link)
        with open(exe + ".wine.log", "w") as log:
            if not run(wine, exe, port, TWO_STOP_BITS_TEST, log):
                failures.append(TWO_STOP_BITS_TEST)
            # A pseudo-terminal's termios is its slave's, read from either end.
            cflag = termios.tcgetattr(master)[2]
            print("terminal after two stop bits: CSTOPB %s, PARENB %s, CS8 %s"
                  % (bool(cflag & termios.CSTOPB), bool(cflag & termios.PARENB),
                     (cflag & termios.CSIZE) == termios.CS8))
            if not (cflag & termios.CSTOPB) or (cflag & termios.PARENB) or (cflag & termios.CSIZE) != termios.CS8:
                failures.append("CSTOPB set, PARENB clear and CS8 on the terminal")
            if not run(wine, exe, port, "*-" + TWO_STOP_BITS_TEST, log):
                failures.append("the other COM port tests")
    finally:
        os.remove(link)
        os.close(slave)
        os.close(master)
    for failure in failures:
        print("FAILED: " + failure)
    sys.exit(1 if failures else 0)


main()
