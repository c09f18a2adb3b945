"""Builds small PI firmware volumes for the tests, written from the layouts
directly so that the tool's own writers are not what checks them."""

import lzma
import struct
import uuid
import zlib

FFS2 = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3").bytes_le
LZMA = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF").bytes_le
DXE_CORE, DRIVER, PEIM, FV_IMAGE, PAD = 0x05, 0x07, 0x06, 0x0B, 0xF0
PE32, RAW_SECTION, FV_SECTION, GUIDED, USER_INTERFACE = 0x10, 0x19, 0x17, 0x02, 0x15


def name(n):
    return uuid.UUID(int=0x1000 + n).bytes_le


def section(kind, body):
    return (4 + len(body)).to_bytes(3, "little") + bytes([kind]) + body


def sections(*parts):
    out = b""
    for p in parts:
        out += b"\0" * (-len(out) % 4) + p
    return out


def ffs(file_name, kind, body, erase=0xFF, data_checksum=0xAA, attributes=0):
    size = 24 + len(body)
    header = bytearray(file_name + b"\0\0" + bytes([kind, attributes]) + size.to_bytes(3, "little") + b"\0")
    header[16] = -sum(header) & 0xFF
    header[17] = data_checksum
    header[23] = 0xF8 if erase == 0xFF else 0x07
    return bytes(header) + body


def driver(n, payload=b"driver", erase=0xFF):
    return ffs(name(n), DRIVER, sections(section(PE32, b"MZ" + payload)), erase)


def volume(files, length, erase=0xFF, fs=FFS2):
    header = bytearray(b"\0" * 16 + fs + struct.pack("<Q", length) + b"_FVH"
                       + struct.pack("<IHHHBB", 0x0004FEFF if erase == 0xFF else 0x0004F6FF, 72, 0, 0, 0, 2)
                       + struct.pack("<IIII", length // 8, 8, 0, 0))
    header[50:52] = struct.pack("<H", -sum(struct.unpack("<36H", header)) & 0xFFFF)
    out = bytearray(header)
    for f in files:
        out += bytes([erase]) * (-len(out) % 8) + f
    if len(out) > length:
        raise ValueError("files do not fit")
    return bytes(out) + bytes([erase]) * (length - len(out))


def lzma_section(contents, lc=3, lp=0, pb=2, dictionary=1 << 20):
    """An LZMA GUID-defined section; a dictionary below the encoder's 4 KiB
    is written into the header after encoding with 4 KiB."""
    packed = lzma.compress(contents, format=lzma.FORMAT_ALONE,
                           filters=[{"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb,
                                     "dict_size": max(dictionary, 4096)}])
    packed = packed[:1] + struct.pack("<IQ", dictionary, len(contents)) + packed[13:]
    return section(GUIDED, LZMA + struct.pack("<HH", 24, 1) + packed)


CRC32 = uuid.UUID("FC1BCDB0-7D31-49AA-936A-A4600D9DD083").bytes_le


def crc32_section(contents, guid=CRC32):
    """A GUID-defined section that needs no processing: a CRC32 of its
    contents follows the header (attributes: authentication status valid)."""
    return section(GUIDED, guid + struct.pack("<HHI", 28, 2, zlib.crc32(contents)) + contents)


def nested_image(dxe_files, dxe_length=0x4000, outer_length=0x8000):
    """The shape of the stock image: one outer volume holding one FV_IMAGE
    file whose LZMA section holds a PEI volume and the DXE volume."""
    pei = volume([ffs(name(1), PEIM, sections(section(PE32, b"MZpei")))], 0x400)
    dxe = volume(dxe_files, dxe_length)
    inner = sections(section(RAW_SECTION, b"\0" * 4), section(FV_SECTION, pei), section(FV_SECTION, dxe))
    return volume([ffs(name(2), FV_IMAGE, lzma_section(inner))], outer_length)


def walk_files(vol):
    """(offset, header bytes, whole file) of each file of a volume."""
    length = struct.unpack_from("<Q", vol, 32)[0]
    erase = 0xFF if struct.unpack_from("<I", vol, 44)[0] & 0x800 else 0
    pos, ext = struct.unpack_from("<HxxH", vol, 48)
    if ext:
        pos = (ext + struct.unpack_from("<I", vol, ext + 16)[0] + 7) // 8 * 8
    found = []
    while pos + 24 <= length and vol[pos:pos + 24] != bytes([erase]) * 24:
        size = int.from_bytes(vol[pos + 20:pos + 23], "little")
        found.append((pos, vol[pos:pos + 24], vol[pos:pos + size]))
        pos = (pos + size + 7) // 8 * 8
    return found


def walk_sections(body):
    pos, found = 0, []
    while pos + 4 <= len(body):
        size = int.from_bytes(body[pos:pos + 3], "little")
        found.append((pos, body[pos + 3], body[pos:pos + size]))
        pos = (pos + size + 3) // 4 * 4
    return found


def unpack_lzma(section_bytes):
    data_offset = struct.unpack_from("<H", section_bytes, 20)[0]
    packed = section_bytes[data_offset:]
    return packed[:13], lzma.decompress(packed, format=lzma.FORMAT_ALONE)


def dxe_volume_of(image):
    """The last volume of the compressed section of an image shaped like
    `nested_image`, read with this module's own walker."""
    _, _, outer_file = walk_files(image)[0]
    _, _, guided = walk_sections(outer_file[24:])[0]
    _, inner = unpack_lzma(guided)
    return [whole for _, kind, whole in walk_sections(inner) if kind == FV_SECTION][-1][4:]
