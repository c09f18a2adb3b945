#!/usr/bin/env python3
"""Writes a GPT into a disk image for any logical sector size (sgdisk takes
512 bytes for a plain file).

Usage: gpt.py <image> <sector size> <type>:<first LBA>:<last LBA>...
  type  ef00 (EFI system partition) or 0700 (basic data), as sgdisk names them
The image's size fixes the disk's last LBA; the protective MBR, both headers
and both entry arrays are written with valid CRCs, over what the image holds.
"""
import struct
import sys
import uuid
import zlib

TYPES = {
    "ef00": uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
    "0700": uuid.UUID("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
}
ENTRIES = 128
ENTRY_SIZE = 128


def header(sector, my_lba, other_lba, first, last, disk_guid, entries_lba, entries_crc):
    fields = struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x00010000, 92, 0, 0, my_lba, other_lba, first, last,
                         disk_guid.bytes_le, entries_lba, ENTRIES, ENTRY_SIZE, entries_crc)
    fields = fields[:16] + struct.pack("<I", zlib.crc32(fields)) + fields[20:]
    return fields.ljust(sector, b"\0")


def main():
    image, sector = sys.argv[1], int(sys.argv[2])
    with open(image, "r+b") as disk:
        disk.seek(0, 2)
        blocks = disk.tell() // sector
        array_blocks = ENTRIES * ENTRY_SIZE // sector
        first_usable, last_usable = 2 + array_blocks, blocks - 2 - array_blocks
        entries = b""
        for part in sys.argv[3:]:
            kind, first, last = part.split(":")
            first, last = int(first), int(last)
            if kind not in TYPES or not first_usable <= first <= last <= last_usable:
                sys.exit(f"gpt.py: bad partition '{part}' on a disk of {blocks} blocks")
            entries += struct.pack("<16s16sQQQ72s", TYPES[kind].bytes_le, uuid.uuid4().bytes_le, first, last, 0, b"")
        entries = entries.ljust(ENTRIES * ENTRY_SIZE, b"\0")
        crc = zlib.crc32(entries)
        disk_guid = uuid.uuid4()

        mbr = bytearray(sector)
        mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\x00\x02\x00", 0xEE, b"\xff\xff\xff", 1,
                                   min(blocks - 1, 0xFFFFFFFF))
        mbr[510:512] = b"\x55\xaa"
        disk.seek(0)
        disk.write(mbr)
        disk.write(header(sector, 1, blocks - 1, first_usable, last_usable, disk_guid, 2, crc))
        disk.write(entries)
        disk.seek((blocks - 1 - array_blocks) * sector)
        disk.write(entries)
        disk.write(header(sector, blocks - 1, 1, first_usable, last_usable, disk_guid, blocks - 1 - array_blocks, crc))


if __name__ == "__main__":
    main()
