"""Byte layouts of PI firmware volumes, firmware files and sections.

Every read goes through `Bytes`, which refuses to look past the end of the
data it was given: a firmware image is outside input.
"""

import struct
import uuid


class ImageError(Exception):
    """A firmware image, volume or file that cannot be used; the text says why."""


def guid_bytes(text):
    try:
        return uuid.UUID(text).bytes_le
    except ValueError:
        raise ValueError("%r is not a GUID (want 8-4-4-4-12 hex digits)" % text) from None


def guid_text(raw):
    return str(uuid.UUID(bytes_le=bytes(raw))).upper()


# Firmware volume
FV_SIGNATURE = b"_FVH"
FV_HEADER_SIZE = 56          # the fixed fields before the block map
FV_HEADER_MIN = FV_HEADER_SIZE + 16   # one block map entry and the end entry
FVB2_ERASE_POLARITY = 0x00000800
FFS2_GUID = guid_bytes("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FFS3_GUID = guid_bytes("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")

# Firmware file
FILE_HEADER_SIZE = 24
FILE_HEADER2_SIZE = 32
FILE_ALIGNMENT = 8
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
FILE_HEADER_VALID = 0x02
FILE_DATA_VALID = 0x04
FILE_HEADER_INVALID = 0x20
FILE_DELETED = 0x10
# The state of a file ready for use: under construction, header valid, data valid.
FILE_STATE_VALID = 0x07

FV_FILETYPE_RAW = 0x01
FV_FILETYPE_FREEFORM = 0x02
FV_FILETYPE_SECURITY_CORE = 0x03
FV_FILETYPE_DXE_CORE = 0x05
FV_FILETYPE_DRIVER = 0x07
FV_FILETYPE_FFS_PAD = 0xF0
# Types whose body is raw bytes rather than a list of sections.
FILETYPES_WITHOUT_SECTIONS = (FV_FILETYPE_RAW, FV_FILETYPE_FFS_PAD)

# Sections
SECTION_HEADER_SIZE = 4
SECTION_HEADER2_SIZE = 8
SECTION_ALIGNMENT = 4
SECTION_COMPRESSION = 0x01
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_TE = 0x12
SECTION_DXE_DEPEX = 0x13
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
GUIDED_SECTION_PROCESSING_REQUIRED = 0x01
LZMA_SECTION_GUID = guid_bytes("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
CRC32_SECTION_GUID = guid_bytes("FC1BCDB0-7D31-49AA-936A-A4600D9DD083")

# Dependency expressions
DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_END = 0x08


def align(value, boundary):
    return (value + boundary - 1) // boundary * boundary


def sum8(data):
    return sum(data) & 0xFF


def sum16(data):
    return sum(struct.unpack_from("<%dH" % (len(data) // 2), data)) & 0xFFFF


class Bytes:
    """A bounded view: every read names what it reads, so a short one says so."""

    def __init__(self, data, what):
        self.data = data
        self.what = what

    def take(self, offset, size, field):
        if offset < 0 or size < 0 or offset + size > len(self.data):
            raise ImageError("%s: %s at 0x%x (%d bytes) runs past its end (0x%x bytes)"
                             % (self.what, field, offset, size, len(self.data)))
        return self.data[offset:offset + size]

    def u8(self, offset, field):
        return self.take(offset, 1, field)[0]

    def u16(self, offset, field):
        return struct.unpack("<H", self.take(offset, 2, field))[0]

    def u24(self, offset, field):
        b = self.take(offset, 3, field)
        return b[0] | b[1] << 8 | b[2] << 16

    def u32(self, offset, field):
        return struct.unpack("<I", self.take(offset, 4, field))[0]

    def u64(self, offset, field):
        return struct.unpack("<Q", self.take(offset, 8, field))[0]


def file_state_byte(erase_byte):
    """The State byte of a valid file: bits move from the erased value."""
    return FILE_STATE_VALID ^ 0xFF if erase_byte == 0xFF else FILE_STATE_VALID


def file_state_bits(raw_state, erase_byte):
    return raw_state ^ 0xFF if erase_byte == 0xFF else raw_state


def file_header_checksum(header):
    """Header checksum byte for `header` (24 or 32 bytes): the State and file
    checksum bytes count as zero, and the whole header sums to zero."""
    counted = bytearray(header)
    counted[16] = 0
    counted[17] = 0
    counted[23] = 0
    return (-sum8(counted)) & 0xFF


def file_data_checksum(attributes, body):
    if attributes & FFS_ATTRIB_CHECKSUM:
        return (-sum8(body)) & 0xFF
    return FFS_FIXED_CHECKSUM


def build_file(name, file_type, attributes, body, state, large=False):
    """A complete firmware file: header (large form when the size needs it or
    `large` asks for it), both checksums and the given State byte."""
    size = FILE_HEADER_SIZE + len(body)
    if size <= 0xFFFFFF and not large:
        header = bytearray(name + bytes([0, 0, file_type, attributes & ~FFS_ATTRIB_LARGE_FILE])
                           + size.to_bytes(3, "little") + b"\0")
    else:
        size = FILE_HEADER2_SIZE + len(body)
        header = bytearray(name + bytes([0, 0, file_type, attributes | FFS_ATTRIB_LARGE_FILE])
                           + b"\0\0\0\0" + struct.pack("<Q", size))
    header[16] = file_header_checksum(header)
    header[17] = file_data_checksum(header[19], body)
    header[23] = state
    return bytes(header) + bytes(body)


def build_section(section_type, body):
    size = SECTION_HEADER_SIZE + len(body)
    if size < 0xFFFFFF:
        return size.to_bytes(3, "little") + bytes([section_type]) + bytes(body)
    size = SECTION_HEADER2_SIZE + len(body)
    return b"\xff\xff\xff" + bytes([section_type]) + struct.pack("<I", size) + bytes(body)


def join_sections(sections):
    """Sections one after another, each starting on a 4-byte boundary."""
    out = bytearray()
    for s in sections:
        out += b"\0" * (align(len(out), SECTION_ALIGNMENT) - len(out))
        out += s
    return bytes(out)
