"""Builds small PI firmware volumes for the tests, written from the layouts
directly so that the tool's own writers are not what checks them."""

import lzma
import struct
import uuid
import zlib

FFS2 = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3").bytes_le
LZMA = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF").bytes_le
FFS3 = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A").bytes_le
SEC_CORE, DXE_CORE, DRIVER, PEIM, FV_IMAGE, PAD, APPLICATION_FILE = 0x03, 0x05, 0x07, 0x06, 0x0B, 0xF0, 0x09
PE32, TE, RAW_SECTION, FV_SECTION, GUIDED, USER_INTERFACE, COMPRESSION = 0x10, 0x12, 0x19, 0x17, 0x02, 0x15, 0x01
OURS = uuid.UUID("C36D698B-0BBA-4F4C-9CA6-1F9B2C3BB17C").bytes_le
OUR_CALLER = uuid.UUID("7AEFFDA6-FB5D-4906-AF41-9794FEFC49E1").bytes_le
OUR_HOTKEY = uuid.UUID("1B37BBE6-DF14-487D-94A2-91BF29EDF4D5").bytes_le
X64, IA32, AARCH64 = 0x8664, 0x014C, 0xAA64
APPLICATION, BOOT_SERVICE_DRIVER, RUNTIME_DRIVER = 10, 11, 12
CHECKSUM_ATTRIBUTE = 0x40


def name(n):
    return uuid.UUID(int=0x1000 + n).bytes_le


def section(kind, body):
    return (4 + len(body)).to_bytes(3, "little") + bytes([kind]) + body


def sections(*parts):
    out = b""
    for p in parts:
        out += b"\0" * (-len(out) % 4) + p
    return out


def ffs(file_name, kind, body, erase=0xFF, data_checksum=None, attributes=0):
    """A firmware file; the data checksum is 0xAA, or the real one when the
    attributes carry the checksum bit, unless `data_checksum` names another."""
    size = 24 + len(body)
    header = bytearray(file_name + b"\0\0" + bytes([kind, attributes]) + size.to_bytes(3, "little") + b"\0")
    header[16] = -sum(header) & 0xFF
    if data_checksum is None:
        data_checksum = -sum(body) & 0xFF if attributes & CHECKSUM_ATTRIBUTE else 0xAA
    header[17] = data_checksum
    header[23] = 0xF8 if erase == 0xFF else 0x07
    return bytes(header) + body


def large_ffs(file_name, kind, body, attributes=CHECKSUM_ATTRIBUTE):
    """A firmware file with the large header, which only an FFS3 volume holds."""
    header = bytearray(file_name + b"\0\0" + bytes([kind, attributes | 0x01]) + b"\0\0\0\0"
                       + struct.pack("<Q", 32 + len(body)))
    header[16] = -sum(header) & 0xFF
    header[17] = -sum(body) & 0xFF if attributes & CHECKSUM_ATTRIBUTE else 0xAA
    header[23] = 0xF8
    return bytes(header) + body


def pe(payload=b"", machine=X64, subsystem=BOOT_SERVICE_DRIVER):
    """The smallest PE32+ image the tools read: DOS header, PE signature, COFF
    header, an optional header without data directories and one section
    holding `payload`."""
    optional_size, headers = 112, 64 + 24 + 112 + 40
    dos = b"MZ" + b"\0" * 58 + struct.pack("<I", 64)
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", machine, 1, 0, 0, 0, optional_size, 0x22)
    optional = bytearray(optional_size)
    struct.pack_into("<H", optional, 0, 0x20B)
    struct.pack_into("<I", optional, 60, headers)
    struct.pack_into("<H", optional, 68, subsystem)
    table = b".text\0\0\0" + struct.pack("<IIIIIIHHI", len(payload), 0x1000, len(payload), headers, 0, 0, 0, 0, 0)
    return dos + coff + bytes(optional) + table + payload


def driver(n, payload=b"driver", erase=0xFF):
    return ffs(name(n), DRIVER, sections(section(PE32, pe(payload))), erase)


def our_driver(payload=b"ours", image=None, attributes=CHECKSUM_ATTRIBUTE):
    """The driver's firmware file as make-ffs packs it: our name, a PE32
    section, the real data checksum."""
    return ffs(OURS, DRIVER, sections(section(PE32, image if image is not None else pe(payload))),
               attributes=attributes)


def our_caller(payload=b"caller", image=None):
    """The caller's APPLICATION file as make-ffs packs it."""
    image = image if image is not None else pe(payload, subsystem=APPLICATION)
    return ffs(OUR_CALLER, APPLICATION_FILE, sections(section(PE32, image)), attributes=CHECKSUM_ATTRIBUTE)


def our_hotkey(payload=b"hotkey", image=None):
    """The F11 registration's DRIVER file as make-ffs packs it."""
    return ffs(OUR_HOTKEY, DRIVER, sections(section(PE32, image if image is not None else pe(payload))),
               attributes=CHECKSUM_ATTRIBUTE)


def core(machine=X64, erase=0xFF):
    return ffs(name(5), DXE_CORE, sections(section(PE32, pe(b"core", machine))), erase)


def sec_volume(erase=0xFF):
    """The volume at the top of an image, holding the SEC core."""
    return volume([ffs(name(3), SEC_CORE, sections(section(TE, b"VZ" + struct.pack("<H", X64) + b"\0" * 36)), erase)], 0x200, erase)


def image(*volumes, erase=0xFF):
    """Volumes laid one after another, the start code's volume last."""
    return b"".join(volumes) + sec_volume(erase)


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


def stored_section(contents):
    """A compression section of type 0: its contents stored as they are."""
    return section(COMPRESSION, struct.pack("<IB", len(contents), 0) + contents)


CRC32 = uuid.UUID("FC1BCDB0-7D31-49AA-936A-A4600D9DD083").bytes_le


def crc32_section(contents, guid=CRC32):
    """A GUID-defined section that needs no processing: a CRC32 of its
    contents follows the header (attributes: authentication status valid)."""
    return section(GUIDED, guid + struct.pack("<HHI", 28, 2, zlib.crc32(contents)) + contents)


def nested_image(dxe_files, dxe_length=0x4000, outer_length=0x8000):
    """The shape of the stock image: one outer volume holding one FV_IMAGE
    file whose LZMA section holds a PEI volume and the DXE volume, then the
    SEC volume."""
    pei = volume([ffs(name(1), PEIM, sections(section(PE32, b"MZpei")))], 0x400)
    dxe = volume(dxe_files, dxe_length)
    inner = sections(section(RAW_SECTION, b"\0" * 4), section(FV_SECTION, pei), section(FV_SECTION, dxe))
    return image(volume([ffs(name(2), FV_IMAGE, lzma_section(inner))], outer_length))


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
        if vol[pos + 19] & 0x01:
            size = struct.unpack_from("<Q", vol, pos + 24)[0]
        if size < 24:
            raise ValueError("file at 0x%x: size 0x%x" % (pos, size))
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
