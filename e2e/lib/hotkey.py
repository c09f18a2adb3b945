#!/usr/bin/env python3
"""Holds a hot key down the way a user does at start-up: pressed again and again.

Usage: hotkey.py <debug console log> <start line> <stop line> <monitor socket> <key> <timeout s>

Waits until <start line> appears in the log, then sends <key> (a QEMU key
name such as "f11") through the QEMU monitor every 0.1 s until <stop line>
appears. The firmware's window for a hot key is short, so one press at a
guessed moment would miss. Exits non-zero when either line does not come
within the timeout.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screenshot import Monitor, wait_for_line  # noqa: E402

PRESS_INTERVAL_S = 0.1


def line_seen(log, line):
    try:
        with open(log, "rb") as f:
            return any(raw.decode("utf-8", "replace").rstrip("\r\n").endswith(line) for raw in f)
    except FileNotFoundError:
        return False


def main():
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    log, start, stop, sock_path, key, timeout = sys.argv[1:]
    deadline = time.monotonic() + float(timeout)
    if not wait_for_line(log, start, deadline):
        sys.exit(f"hotkey: '{start}' did not appear in {log}")
    monitor = Monitor(sock_path, deadline)
    presses = 0
    while time.monotonic() < deadline:
        if line_seen(log, stop):
            print(f"hotkey: {key} pressed {presses} times until '{stop}'")
            return
        monitor.command(f"sendkey {key}")
        presses += 1
        time.sleep(PRESS_INTERVAL_S)
    sys.exit(f"hotkey: '{stop}' did not appear in {log} after {presses} presses of {key}")


if __name__ == "__main__":
    main()
