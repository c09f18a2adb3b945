#!/usr/bin/env python3
"""Takes a screenshot of a running QEMU when the guest says so, then presses a key.

Usage: screenshot.py <debug console log> <line> <monitor socket> <png> <key> <timeout s>

Waits until <line> appears in the log, asks the QEMU monitor for a screendump
(PPM), converts it to <png>, and sends <key> (a QEMU key name such as "ret").
Only the Python standard library is used. Exits non-zero when the line does
not come within the timeout or the monitor does not answer.
"""
import os
import socket
import struct
import sys
import time
import zlib


def wait_for_line(log, line, deadline):
    while time.monotonic() < deadline:
        try:
            with open(log, "rb") as f:
                for raw in f:
                    if raw.decode("utf-8", "replace").rstrip("\r\n").endswith(line):
                        return True
        except FileNotFoundError:
            pass
        time.sleep(0.2)
    return False


class Monitor:
    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.2)
        self.deadline = deadline
        self.read_prompt()

    def read_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            self.sock.settimeout(max(0.1, self.deadline - time.monotonic()))
            chunk = self.sock.recv(4096)
            if not chunk:
                raise OSError("monitor closed")
            data += chunk
        return data

    def command(self, text):
        self.sock.sendall(text.encode() + b"\n")
        return self.read_prompt()


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError("not an 8-bit P6 PPM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[at + 1:at + 1 + width * height * 3]
    if len(pixels) != width * height * 3:
        raise ValueError("PPM shorter than its size")
    return width, height, pixels


def write_png(path, width, height, pixels):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    stride = width * 3
    raw = b"".join(b"\x00" + pixels[y * stride:(y + 1) * stride] for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    log, line, sock_path, png, key, timeout = sys.argv[1:]
    deadline = time.monotonic() + float(timeout)
    if not wait_for_line(log, line, deadline):
        sys.exit(f"screenshot: '{line}' did not appear in {log}")
    monitor = Monitor(sock_path, deadline)
    ppm = os.path.splitext(png)[0] + ".ppm"
    monitor.command(f"screendump {ppm}")
    width, height, pixels = read_ppm(ppm)
    write_png(png, width, height, pixels)
    os.remove(ppm)
    monitor.command(f"sendkey {key}")
    print(f"screenshot: {png} ({width}x{height})")


if __name__ == "__main__":
    main()
