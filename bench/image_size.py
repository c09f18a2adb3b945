#!/usr/bin/env python3
"""Size of a PE/COFF image and of each of its sections, as a Markdown table.

usage: image_size.py <image.efi> <budget bytes>
"""
import struct
import sys


def sections(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
        sys.exit("not a PE image")
    count, = struct.unpack_from("<H", data, pe + 6)
    optional_size, = struct.unpack_from("<H", data, pe + 20)
    headers, = struct.unpack_from("<I", data, pe + 24 + 60)  # SizeOfHeaders
    table = pe + 24 + optional_size
    out = []
    for i in range(count):
        name, virtual_size, _, raw_size = struct.unpack_from("<8sIII", data, table + 40 * i)
        out.append((name.rstrip(b"\0").decode(), virtual_size, raw_size))
    return headers, out


def main():
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__[__doc__.index("usage:"):].rstrip())
        return
    path, budget = sys.argv[1], int(sys.argv[2])
    with open(path, "rb") as image:
        data = image.read()
    headers, table = sections(data)
    print("| part | bytes in memory | bytes in the file |")
    print("|---|---:|---:|")
    print("| headers | | %d |" % headers)
    for name, virtual_size, raw_size in table:
        print("| `%s` | %d | %d |" % (name, virtual_size, raw_size))
    print("| **RecoveryLaunch.efi** | | **%d** (%.1f KiB; budget %d KiB, %d bytes left) |"
          % (len(data), len(data) / 1024, budget // 1024, budget - len(data)))


if __name__ == "__main__":
    main()
