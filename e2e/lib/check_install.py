#!/usr/bin/env python3
"""Checks the variable listings an install run wrote to the debug console.

Usage: check_install.py <debug console log> <driver|no-driver>

The listings ("vars <label> begin" .. "vars <label> end", one
"var <name> <attributes> <hex bytes>" each) must show: the install added
exactly a Driver#### for \\EFI\\RecoveryLaunch\\RecoveryLaunch.efi appended to
DriverOrder (only with "driver"; "no-driver" when the driver is in the
firmware image), a Boot#### "System Recovery" for RecoveryStart.efi left out
of BootOrder, and a Key#### binding F11 to it with the CRC32 of the whole
Boot#### data, each at the first free number (one no variable holds and, for
Boot#### and Driver####, no BootOrder, BootNext or DriverOrder entry names)
and with attributes NV+BS+RT, and its record RecoveryStartInstall (NV+BS);
the second install changed nothing; after uninstall and a reset the listing is
the one from before the install, apart from the Boot#### records the
recovery launch itself stores for the two loaders.

Before that: with a platform Key#### binding F11 the install changed nothing
(the listing after it is the one before it); with a stale BootOrder entry the
install took another Boot#### number, and uninstall gave back the listing
from before, the stale entry included. Only the Python standard library is used.
"""
import struct
import sys
import zlib

PREFIX = "RL-E2E: "
NV_BS_RT = 0x7
NV_BS = 0x3
RECORD = "RecoveryStartInstall"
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


def listed(names, list_name):
    data = names.get(list_name, (0, b""))[1]
    return set(struct.unpack(f"<{len(data) // 2}H", data[:len(data) // 2 * 2]))


def first_free(names, prefix):
    taken = set()
    if prefix == "Boot":
        taken = listed(names, "BootOrder") | listed(names, "BootNext")
    elif prefix == "Driver":
        taken = listed(names, "DriverOrder")
    n = 0
    while f"{prefix}{n:04X}" in names or n in taken:
        n += 1
    return f"{prefix}{n:04X}"


def check_planted(blocks, errors):
    """The refused install beside a platform F11 binding, and the install
    and uninstall beside a stale BootOrder entry."""
    for label in ("before refused install", "after refused install", "before stale install", "after stale install",
                  "after stale uninstall"):
        if label not in blocks:
            sys.exit(f"no listing '{label}'")
    if blocks["after refused install"] != blocks["before refused install"]:
        diff = sorted(set(blocks["after refused install"].items()) ^ set(blocks["before refused install"].items()))
        errors.append(f"the install refused beside another F11 binding changed {[n for n, _ in diff]}")
    before, after = blocks["before stale install"], blocks["after stale install"]
    stale = {n for n in listed(before, "BootOrder") if f"Boot{n:04X}" not in before}
    if not stale:
        errors.append("no stale BootOrder entry was planted")
    added = [n for n in set(after) - set(before) if n.startswith("Boot") and len(n) == 8]
    if len(added) != 1 or int(added[0][4:], 16) in stale:
        errors.append(f"beside the stale BootOrder entries {sorted(stale)} the install added {added}")
    if not stale <= listed(after, "BootOrder"):
        errors.append("the install took the stale BootOrder entry out")
    if blocks["after stale uninstall"] != before:
        diff = sorted(n for n in set(before) | set(blocks["after stale uninstall"])
                      if before.get(n) != blocks["after stale uninstall"].get(n))
        errors.append(f"uninstall beside a stale BootOrder entry did not give the variables back: {diff}")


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
    want_added = [boot, key, RECORD]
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
        want = NV_BS if name == RECORD else NV_BS_RT
        if after[name][0] != want:
            errors.append(f"{name} has attributes {after[name][0]:#x}, expected {want:#x}")
    check_planted(blocks, errors)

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
    print("check_install: beside a platform F11 binding the install wrote nothing; beside a stale BootOrder "
          "entry it took another number and uninstall kept the entry")
    print(f"check_install: install added {', '.join(added)}; second install changed nothing; "
          f"uninstall gave back all {len(before)} non-volatile global variables "
          f"(the launch's own records {', '.join(launch_records) or 'none'} aside)")


if __name__ == "__main__":
    main()
