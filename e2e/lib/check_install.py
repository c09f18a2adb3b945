#!/usr/bin/env python3
"""Checks the variable listings an install run wrote to the debug console.

Usage: check_install.py <debug console log> <driver|no-driver>

The listings ("vars <label> begin" .. "vars <label> end", one
"var <name> <attributes> <hex bytes>" each) must show: the install added
exactly a Driver#### for \\EFI\\RecoveryLaunch\\RecoveryLaunch.efi appended to
DriverOrder (only with "driver"; "no-driver" when the driver is in the
firmware image), a Boot#### "System Recovery" for RecoveryStart.efi left out
of BootOrder, and a Key#### binding F11 to it with the CRC32 of the whole
Boot#### data, each at the first free number and with attributes NV+BS+RT;
the second install changed nothing; after uninstall and a reset the listing is
the one from before the install, apart from the Boot#### records the
recovery launch itself stores for the two loaders. Only the Python standard library is used.
"""
import struct
import sys
import zlib

PREFIX = "RL-E2E: "
NV_BS_RT = 0x7
LOADER_FILES = ("EFI\\Velnor\\SystemRecovery\\bootmgfw.efi", "EFI\\Microsoft\\Boot\\bootmgfw.efi")


def listings(log):
    blocks, current = {}, None
    with open(log, "rb") as f:
        for raw in f:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            at = line.find(PREFIX)
            if at < 0:
                continue
            text = line[at + len(PREFIX):]
            if text.startswith("vars ") and text.endswith(" begin"):
                current = text[5:-6]
                blocks[current] = {}
            elif text.startswith("vars ") and text.endswith(" end"):
                current = None
            elif current is not None and text.startswith("var "):
                _, name, attributes, data = (text.split(" ") + [""])[:4]
                blocks[current][name] = (int(attributes, 16), bytes.fromhex(data))
    return blocks


def load_option(data):
    attributes, path_size = struct.unpack_from("<IH", data)
    end = 6
    while data[end:end + 2] != b"\0\0":
        end += 2
    description = data[6:end].decode("utf-16-le")
    path = data[end + 2:end + 2 + path_size]
    return attributes, description, path, data[end + 2 + path_size:]


def short_form_file(path):
    """The file of a Hard Drive node + File Path node + End path, else None."""
    if len(path) < 46 or path[0:2] != b"\x04\x01" or struct.unpack_from("<H", path, 2)[0] != 42:
        return None
    node = path[42:]
    if node[0:2] != b"\x04\x04":
        return None
    length = struct.unpack_from("<H", node, 2)[0]
    if node[length:] != b"\x7f\xff\x04\x00":
        return None
    return node[4:length].decode("utf-16-le").rstrip("\0")


def first_free(names, prefix):
    n = 0
    while f"{prefix}{n:04X}" in names:
        n += 1
    return f"{prefix}{n:04X}"


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("driver", "no-driver"):
        sys.exit(__doc__)
    blocks = listings(sys.argv[1])
    errors = []
    for label in ("before install", "after install", "after second install", "after uninstall reset"):
        if label not in blocks:
            sys.exit(f"no listing '{label}' in {sys.argv[1]}")
    before, after = blocks["before install"], blocks["after install"]
    added = sorted(set(after) - set(before))
    changed = sorted(n for n in before if n in after and after[n] != before[n])
    removed = sorted(set(before) - set(after))

    boot = first_free(before, "Boot")
    key = first_free(before, "Key")
    want_added = [boot, key]
    want_changed = []
    if sys.argv[2] == "driver":
        driver = first_free(before, "Driver")
        want_added.append(driver)
        want_changed = ["DriverOrder"] if "DriverOrder" in before else []
        if "DriverOrder" not in before:
            want_added.append("DriverOrder")
    if sorted(want_added) != added or want_changed != changed or removed:
        errors.append(f"install added {added}, changed {changed}, removed {removed}; "
                      f"expected added {sorted(want_added)}, changed {want_changed}")
    for name in added:
        if after[name][0] != NV_BS_RT:
            errors.append(f"{name} has attributes {after[name][0]:#x}, expected {NV_BS_RT:#x}")

    if boot in after:
        attributes, description, path, optional = load_option(after[boot][1])
        if (attributes, description, optional) != (1, "System Recovery", b""):
            errors.append(f"{boot}: attributes {attributes}, description '{description}', optional {optional.hex()}")
        if short_form_file(path) != "\\EFI\\RecoveryLaunch\\RecoveryStart.efi":
            errors.append(f"{boot}: path {path.hex()} is not the short form of RecoveryStart.efi")
        order = after.get("BootOrder", (0, b""))[1]
        if int(boot[4:], 16) in struct.unpack(f"<{len(order) // 2}H", order):
            errors.append(f"{boot} is listed in BootOrder")
        if key in after:
            crc = zlib.crc32(after[boot][1]) & 0xFFFFFFFF
            expected = struct.pack("<IIHHH", 0x40000000, crc, int(boot[4:], 16), 0x15, 0)
            if after[key][1] != expected:
                errors.append(f"{key} is {after[key][1].hex()}, expected {expected.hex()}")
    if sys.argv[2] == "driver" and driver in after:
        attributes, description, path, optional = load_option(after[driver][1])
        if (attributes, description, optional) != (1, "RecoveryLaunch", b""):
            errors.append(f"{driver}: attributes {attributes}, description '{description}'")
        if short_form_file(path) != "\\EFI\\RecoveryLaunch\\RecoveryLaunch.efi":
            errors.append(f"{driver}: path {path.hex()} is not the short form of RecoveryLaunch.efi")
        old = before.get("DriverOrder", (0, b""))[1]
        if after.get("DriverOrder", (0, b""))[1] != old + struct.pack("<H", int(driver[6:], 16)):
            errors.append(f"DriverOrder {after.get('DriverOrder')} does not end in {driver}")

    if blocks["after second install"] != after:
        errors.append("the second install changed the variables")
    # The recovery launch itself stores a Boot#### record for each loader it
    # boots (whether the driver was installed or built in); those are the
    # driver's, not the install's, and stay.
    final = dict(blocks["after uninstall reset"])
    launch_records = []
    for name in sorted(set(final) - set(before)):
        if name.startswith("Boot") and len(name) == 8:
            try:
                description = load_option(final[name][1])[1]
            except (struct.error, UnicodeDecodeError):
                continue
            if description in LOADER_FILES:
                launch_records.append(name)
                del final[name]
    if final != before:
        diff = sorted(n for n in set(final) | set(before) if final.get(n) != before.get(n))
        errors.append(f"after uninstall and reset the variables differ from before install: {diff}")

    for e in errors:
        print("check_install: " + e, file=sys.stderr)
    if errors:
        sys.exit(1)
    print(f"check_install: install added {', '.join(added)}; second install changed nothing; "
          f"uninstall gave back all {len(before)} non-volatile global variables "
          f"(the launch's own records {', '.join(launch_records) or 'none'} aside)")


if __name__ == "__main__":
    main()
