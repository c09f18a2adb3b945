#!/usr/bin/env python3
"""Presses F11 from power-on, as a user who wants System Recovery does, and
follows the run through texts the firmware's console or the test apps write.

Usage: f11_session.py <monitor socket> <timeout s> <until> [--mark <text>] [--shot <text> <png>]... [--quit-after <text>]

<until> and every <text> are FILE:TEXT: TEXT must appear in FILE (the serial
console or the debug console log), escape sequences dropped, anywhere in it.
F11 goes through the QEMU monitor every 0.1 s until <until> is seen; a --shot
takes a screenshot when its text appears; --quit-after ends QEMU once its
text is seen, two seconds later, for runs that would otherwise wait at a
prompt. Prints the time from the first press to <until>, and from --mark
(the firmware taking the F11 binding's option) to <until>, both measured by
polling every 0.1 s. Exits non-zero when a text does not come within the
timeout.
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screenshot import Monitor, read_ppm, write_png  # noqa: E402

PRESS_INTERVAL_S = 0.1
ESCAPES = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]")


def seen(watch):
    path, text = watch.split(":", 1)
    try:
        with open(path, "rb") as f:
            data = ESCAPES.sub(b"", f.read())
    except FileNotFoundError:
        return False
    return text.encode("utf-8") in data


def shoot(monitor, png):
    ppm = os.path.splitext(png)[0] + ".ppm"
    monitor.command(f"screendump {ppm}")
    width, height, pixels = read_ppm(ppm)
    write_png(png, width, height, pixels)
    os.remove(ppm)
    print(f"f11: screenshot {png} ({width}x{height})")


def main():
    args = sys.argv[1:]
    if len(args) < 3:
        sys.exit(__doc__)
    sock_path, timeout, until = args[0], float(args[1]), args[2]
    shots, quit_after, mark, rest = [], None, None, args[3:]
    while rest:
        if rest[0] == "--mark" and len(rest) >= 2:
            mark, rest = rest[1], rest[2:]
        elif rest[0] == "--shot" and len(rest) >= 3:
            shots.append((rest[1], rest[2]))
            rest = rest[3:]
        elif rest[0] == "--quit-after" and len(rest) >= 2:
            quit_after, rest = rest[1], rest[2:]
        else:
            sys.exit(__doc__)
    deadline = time.monotonic() + timeout
    monitor = Monitor(sock_path, deadline)
    first = time.monotonic()
    presses, marked = 0, None
    while not seen(until):
        if time.monotonic() >= deadline:
            sys.exit(f"f11: '{until}' did not appear after {presses} presses")
        if mark is not None and marked is None and seen(mark):
            marked = time.monotonic()
        monitor.command("sendkey f11")
        presses += 1
        time.sleep(PRESS_INTERVAL_S)
    now = time.monotonic()
    print(f"f11: pressed {presses} times; '{until}' {now - first:.1f} s after the first press")
    if marked is not None:
        print(f"f11: '{until}' {now - marked:.1f} s after '{mark}'")
    for text, png in shots:
        while not seen(text):
            if time.monotonic() >= deadline:
                sys.exit(f"f11: '{text}' did not appear for {png}")
            time.sleep(0.2)
        shoot(monitor, png)
    if quit_after is not None:
        while not seen(quit_after):
            if time.monotonic() >= deadline:
                sys.exit(f"f11: '{quit_after}' did not appear")
            time.sleep(0.2)
        time.sleep(2)
        try:
            monitor.command("quit")
        except OSError:
            pass   # QEMU closes the monitor as it goes
        print(f"f11: QEMU ended after '{quit_after}'")


if __name__ == "__main__":
    main()
