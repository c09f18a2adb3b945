#!/usr/bin/env python3
"""Lists the global boot variables a stopped machine's variable store holds,
read from the firmware's flash file (the vars.fd a run leaves), and checks
them against the F11 binding the firmware image registers for its caller.

Usage: var_store.py list <vars.fd>
       var_store.py check <vars.fd> <caller file GUID>
       var_store.py add <vars.fd> <name> <hex data>

`list` prints one "<name> <attributes> <hex data>" line per live Boot####,
Key####, BootOrder and BootNext, sorted by name. `check` requires exactly one
Boot#### "System Recovery" whose path ends at the caller's firmware-volume
file, outside BootOrder, and exactly one Key#### binding F11 alone to it
with the CRC32 of its data. `add` appends a global variable (NV+BS+RT) after
the store's last one, as the platform's own code would have stored it before
this firmware image came. Only the Python standard library is used.
"""
import re
import struct
import sys
import uuid
import zlib

GLOBAL = uuid.UUID("8BE4DF61-93CA-11D2-AA0D-00E098032B8C").bytes_le
AUTHENTICATED_STORE = uuid.UUID("AAF32C78-947B-439A-A180-2E144EC37792").bytes_le
START_ID = 0x55AA
HEADER_SIZE = 60   # StartId .. VendorGuid of an authenticated variable
ADDED = 0x3F
ADDED_IN_DELETION = 0x3E
NAMES = re.compile(r"^(Boot[0-9A-F]{4}|Key[0-9A-F]{4}|BootOrder|BootNext)$")
F11_ALONE = 0x40000000
SCAN_F11 = 0x15


def store_bounds(path, data):
    if data[40:44] != b"_FVH":
        sys.exit(f"{path}: no firmware volume header")
    store = struct.unpack_from("<H", data, 48)[0]
    if data[store:store + 16] != AUTHENTICATED_STORE:
        sys.exit(f"{path}: not an authenticated variable store")
    return store + 28, store + struct.unpack_from("<I", data, store + 16)[0]


def headers(data, at, end):
    """The offset of each variable header, then the offset after the last."""
    while at + HEADER_SIZE <= end and struct.unpack_from("<H", data, at)[0] == START_ID:
        yield at
        name_size, data_size = struct.unpack_from("<II", data, at + 36)
        at += (HEADER_SIZE + name_size + data_size + 3) & ~3
    yield at


def variables(path):
    with open(path, "rb") as f:
        data = f.read()
    at, end = store_bounds(path, data)
    live, in_deletion = {}, {}
    for at in list(headers(data, at, end))[:-1]:
        state, attributes = data[at + 2], struct.unpack_from("<I", data, at + 4)[0]
        name_size, data_size = struct.unpack_from("<II", data, at + 36)
        guid = data[at + 44:at + 60]
        name = data[at + 60:at + 60 + name_size].decode("utf-16-le").rstrip("\0")
        value = data[at + 60 + name_size:at + 60 + name_size + data_size]
        if guid == GLOBAL and NAMES.match(name):
            if state == ADDED:
                live[name] = (attributes, value)
            elif state == ADDED_IN_DELETION:
                in_deletion[name] = (attributes, value)
    # A copy caught between its replacement's write and its own deletion
    # counts only while there is no replacement.
    for name, entry in in_deletion.items():
        live.setdefault(name, entry)
    return dict(sorted(live.items()))


def check(path, caller):
    found = variables(path)
    order = found.get("BootOrder", (0, b""))[1]
    listed = {struct.unpack_from("<H", order, i)[0] for i in range(0, len(order) - 1, 2)}
    file_node = bytes([4, 6, 20, 0]) + uuid.UUID(caller).bytes_le + bytes([0x7F, 0xFF, 4, 0])
    ours = [n for n, (_, v) in found.items() if n.startswith("Boot") and len(n) == 8 and
            v[6:6 + 32] == "System Recovery\0".encode("utf-16-le") and v.endswith(file_node)]
    problems = []
    if len(ours) != 1:
        problems.append(f"{len(ours)} System Recovery options for the caller: {ours}")
    else:
        number = int(ours[0][4:], 16)
        if number in listed:
            problems.append(f"{ours[0]} is in BootOrder")
        crc = zlib.crc32(found[ours[0]][1])
        keys = [n for n, (_, v) in found.items() if n.startswith("Key") and len(v) >= 14 and
                struct.unpack_from("<IIHHH", v) == (F11_ALONE, crc, number, SCAN_F11, 0)]
        if len(keys) != 1:
            problems.append(f"{len(keys)} F11 bindings to {ours[0]}: {keys}")
    for p in problems:
        print(f"var_store: {p}", file=sys.stderr)
    return 1 if problems else 0


def add(path, name, value):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    start, end = store_bounds(path, data)
    at = list(headers(data, start, end))[-1]
    encoded = (name + "\0").encode("utf-16-le")
    record = (struct.pack("<HBBIQ16sIII", START_ID, ADDED, 0, 0x7, 0, bytes(16), 0, len(encoded), len(value))
              + GLOBAL + encoded + value)
    if at + len(record) > end or any(b != 0xFF for b in data[at:at + len(record)]):
        sys.exit(f"{path}: no free room after the last variable for {name}")
    data[at:at + len(record)] = record
    with open(path, "wb") as f:
        f.write(data)
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "list":
        for name, (attributes, value) in variables(sys.argv[2]).items():
            print(f"{name} 0x{attributes:08x} {value.hex()}")
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "check":
        return check(sys.argv[2], sys.argv[3])
    if len(sys.argv) == 5 and sys.argv[1] == "add":
        return add(sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4]))
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
