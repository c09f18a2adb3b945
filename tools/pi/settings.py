"""The driver's settings record: which of the platform's PCD tokens serves each
of the driver's settings, or that the platform has no such setting.

The record is 88 bytes in the driver image's own section ".rlset"
(core/settings_record.h holds the driver's side of the same layout):
signature "RLSETTNG", version 1, size 88, CRC32 of the record with the CRC
field 0, then for each setting in SETTING_NAMES order a UINT32 token and a
UINT32 flags word (bit 0: present), then the EFI_GUID token space of the one
setting read through the PI PCD protocol.

The record is rewritten in place, so nothing else in the image moves. It is
covered by an Authenticode signature, so a signed image is refused: set the
settings first, then sign.
"""

import struct
import uuid
import zlib

from .formats import Bytes, ImageError, guid_bytes, guid_text, file_data_checksum, SECTION_PE32
from .formats import FILE_HEADER_SIZE, FILE_HEADER2_SIZE, FFS_ATTRIB_LARGE_FILE, SECTION_ALIGNMENT, align
from .input_file import read_input

SETTING_NAMES = (
    "COLD_RESET_GATE_OFF",
    "PREFERRED_HORIZONTAL_RESOLUTION",
    "PREFERRED_VERTICAL_RESOLUTION",
    "ENCRYPTED_BOOT_MODE_ENABLE",
    "USB_HOSTS_CONNECTED",
    "MEMORY_TYPE_RESET_ENABLE",
    "MEMORY_TYPE_RESET_PERMIT",
)
# Read through EFI_PCD_PROTOCOL: a token space GUID and a token number.
PI_SETTING = "MEMORY_TYPE_RESET_PERMIT"
DEFAULT_TOKENS = (547, 631, 632, 619, 527, 629, 2)
DEFAULT_PI_SPACE = "63826333-E603-4B1C-9EFA-081867C7E017"

SECTION_NAME = b".rlset\0\0"
SIGNATURE = b"RLSETTNG"
VERSION = 1
RECORD_SIZE = 88
CRC_OFFSET = 12
ENTRIES_OFFSET = 16
PI_SPACE_OFFSET = 72
PRESENT = 0x1
ABSENT = "absent"
DEFAULT = "default"
# A settings file is a few lines; a device or a huge file is not read whole.
SETTINGS_FILE_LIMIT = 1 << 20


class Settings:
    """A token (int) or None (absent) per setting name, and the PI token space."""

    def __init__(self, tokens, pi_space):
        self.tokens = dict(tokens)
        self.pi_space = pi_space

    @classmethod
    def defaults(cls):
        return cls(zip(SETTING_NAMES, DEFAULT_TOKENS), DEFAULT_PI_SPACE)

    def __eq__(self, other):
        return self.tokens == other.tokens and self.pi_space == other.pi_space

    def lines(self):
        """One "NAME=VALUE" line per setting, in the file format `apply` reads."""
        out = []
        for name in SETTING_NAMES:
            token = self.tokens[name]
            if token is None:
                value = ABSENT
            elif name == PI_SETTING:
                value = "%s:%d" % (self.pi_space, token)
            else:
                value = "%d" % token
            out.append("%s=%s" % (name, value))
        return out


def encode(settings):
    record = bytearray(RECORD_SIZE)
    record[0:8] = SIGNATURE
    struct.pack_into("<HH", record, 8, VERSION, RECORD_SIZE)
    for i, name in enumerate(SETTING_NAMES):
        token = settings.tokens[name]
        struct.pack_into("<II", record, ENTRIES_OFFSET + 8 * i, token or 0, 0 if token is None else PRESENT)
    record[PI_SPACE_OFFSET:PI_SPACE_OFFSET + 16] = guid_bytes(settings.pi_space)
    struct.pack_into("<I", record, CRC_OFFSET, zlib.crc32(bytes(record)))
    return bytes(record)


def decode(record, where):
    """The settings of an intact record; a damaged one is refused."""
    b = Bytes(record, where)
    if b.take(0, 8, "signature") != SIGNATURE:
        raise ImageError("%s: no settings record signature" % where)
    version, size = b.u16(8, "version"), b.u16(10, "size")
    if version != VERSION or size != RECORD_SIZE:
        raise ImageError("%s: settings record version %d of %d bytes; this tool writes version %d of %d bytes"
                         % (where, version, size, VERSION, RECORD_SIZE))
    sealed = bytearray(b.take(0, RECORD_SIZE, "record"))
    crc = b.u32(CRC_OFFSET, "CRC32")
    sealed[CRC_OFFSET:CRC_OFFSET + 4] = b"\0\0\0\0"
    if zlib.crc32(bytes(sealed)) != crc:
        raise ImageError("%s: settings record is damaged (its CRC32 does not match)" % where)
    tokens = {}
    for i, name in enumerate(SETTING_NAMES):
        token, flags = b.u32(ENTRIES_OFFSET + 8 * i, name), b.u32(ENTRIES_OFFSET + 8 * i + 4, name + " flags")
        if flags & ~PRESENT:
            raise ImageError("%s: settings record is damaged (%s has flags 0x%x)" % (where, name, flags))
        tokens[name] = token if flags & PRESENT else None
    return Settings(tokens, guid_text(b.take(PI_SPACE_OFFSET, 16, "token space")))


def parse_token(text, what):
    try:
        value = int(text, 0)
    except ValueError:
        raise ImageError("%s: %r is not a token number, %r or %r" % (what, text, ABSENT, DEFAULT))
    if not 0 <= value <= 0xFFFFFFFF:
        raise ImageError("%s: token %s does not fit in 32 bits" % (what, text))
    return value


def apply(settings, assignment, what):
    """Applies one "NAME=VALUE": VALUE is a token number (decimal or 0x
    hex), "absent", or "default"; for the PI setting a number is
    "GUID:NUMBER"."""
    name, sep, value = assignment.partition("=")
    name, value = name.strip(), value.strip()
    if not sep or name not in SETTING_NAMES:
        raise ImageError("%s: want NAME=VALUE with NAME one of %s" % (what, ", ".join(SETTING_NAMES)))
    what = "%s: %s" % (what, name)
    index = SETTING_NAMES.index(name)
    if value == ABSENT:
        settings.tokens[name] = None
    elif value == DEFAULT:
        settings.tokens[name] = DEFAULT_TOKENS[index]
        if name == PI_SETTING:
            settings.pi_space = DEFAULT_PI_SPACE
    elif name == PI_SETTING:
        space, sep, number = value.rpartition(":")
        try:
            space = str(uuid.UUID(space)).upper() if sep else None
        except ValueError:
            space = None
        if space is None:
            raise ImageError("%s: want TOKEN-SPACE-GUID:NUMBER, %r or %r" % (what, ABSENT, DEFAULT))
        settings.tokens[name] = parse_token(number, what)
        settings.pi_space = space
    else:
        settings.tokens[name] = parse_token(value, what)


def apply_file(settings, text, where):
    """A settings file: one NAME=VALUE per line; '#' starts a comment; a
    setting named twice is refused (one of the two would be lost)."""
    seen = set()
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        what = "%s line %d" % (where, number)
        name = line.partition("=")[0].strip()
        if name in seen:
            raise ImageError("%s: %s is set twice" % (what, name))
        apply(settings, line, what)
        seen.add(name)


def changed(settings, settings_file=None, assignments=()):
    """The settings with a file's lines and then each assignment applied."""
    out = Settings(settings.tokens, settings.pi_space)
    if settings_file is not None:
        try:
            text = read_input(settings_file, SETTINGS_FILE_LIMIT, "any settings file").decode("utf-8")
        except (OSError, UnicodeDecodeError) as e:
            raise ImageError("settings file %s: %s" % (settings_file, e))
        apply_file(out, text, settings_file)
    for a in assignments:
        apply(out, a, "--set %s" % a)
    return out


# The PE/COFF image

def pe_layout(pe, what):
    """(offset of the record in the file, offset of the PE checksum field,
    size of the security directory)."""
    b = Bytes(pe, what)
    if b.take(0, 2, "DOS signature") != b"MZ":
        raise ImageError("%s: not a PE image (no MZ signature)" % what)
    header = b.u32(0x3C, "PE header offset")
    if b.take(header, 4, "PE signature") != b"PE\0\0":
        raise ImageError("%s: not a PE image (no PE signature)" % what)
    sections = b.u16(header + 6, "NumberOfSections")
    optional_size = b.u16(header + 20, "SizeOfOptionalHeader")
    optional = header + 24
    magic = b.u16(optional, "optional header magic")
    if magic == 0x20B:
        directories, count = optional + 112, b.u32(optional + 108, "NumberOfRvaAndSizes")
    elif magic == 0x10B:
        directories, count = optional + 96, b.u32(optional + 92, "NumberOfRvaAndSizes")
    else:
        raise ImageError("%s: optional header magic 0x%x is neither PE32 nor PE32+" % (what, magic))
    security = b.u32(directories + 4 * 8 + 4, "security directory size") if count > 4 else 0
    table = optional + optional_size
    found = []
    for i in range(sections):
        entry = table + 40 * i
        if b.take(entry, 8, "section name") == SECTION_NAME:
            found.append(entry)
    if len(found) != 1:
        raise ImageError("%s: %s; not a RecoveryLaunch driver with a settings record"
                         % (what, "no .rlset section" if not found else "%d .rlset sections" % len(found)))
    entry = found[0]
    virtual_size, raw_size, raw = b.u32(entry + 8, "VirtualSize"), b.u32(entry + 16, "SizeOfRawData"), \
        b.u32(entry + 20, "PointerToRawData")
    if virtual_size < RECORD_SIZE or raw_size < RECORD_SIZE:
        raise ImageError("%s: the .rlset section holds %d bytes, a record needs %d"
                         % (what, min(virtual_size, raw_size), RECORD_SIZE))
    b.take(raw, RECORD_SIZE, ".rlset section data")
    return raw, optional + 64, security


def pe_checksum(pe, checksum_offset):
    """The PE image checksum: 16-bit one's-complement sum of the file with the
    checksum field counted as 0, plus the file's length."""
    data = bytearray(pe)
    data[checksum_offset:checksum_offset + 4] = b"\0\0\0\0"
    if len(data) % 2:
        data.append(0)
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total & 0xFFFF) + len(pe)


def read_pe_settings(pe, what="driver image"):
    raw, _, _ = pe_layout(pe, what)
    return decode(pe[raw:raw + RECORD_SIZE], what + ", .rlset section")


def write_pe_settings(pe, settings, what="driver image"):
    """The image with its record replaced; every other byte stays, apart
    from a PE checksum the image carries, which is made right again."""
    raw, checksum_offset, security = pe_layout(pe, what)
    if security:
        raise ImageError("%s: the image is signed; set its settings first and sign it afterwards "
                         "(a change now would break the signature)" % what)
    decode(pe[raw:raw + RECORD_SIZE], what + ", .rlset section")
    out = bytearray(pe)
    out[raw:raw + RECORD_SIZE] = encode(settings)
    if struct.unpack_from("<I", out, checksum_offset)[0]:
        struct.pack_into("<I", out, checksum_offset, pe_checksum(out, checksum_offset))
    return bytes(out)


# The DRIVER firmware file

def driver_file_pe(ffs):
    """(offset, size) of the image in the file's one top-level PE32 section."""
    b = Bytes(ffs, "driver file")
    header_size = FILE_HEADER2_SIZE if b.u8(19, "file attributes") & FFS_ATTRIB_LARGE_FILE else FILE_HEADER_SIZE
    pos, found = header_size, []
    while len(ffs) - pos >= 4:
        size, section_type, section_header = b.u24(pos, "section size"), b.u8(pos + 3, "section type"), 4
        if size == 0xFFFFFF:
            size, section_header = b.u32(pos + 4, "extended section size"), 8
        if size < section_header or pos + size > len(ffs):
            raise ImageError("driver file: section at 0x%x has size 0x%x, which does not fit" % (pos, size))
        if section_type == SECTION_PE32:
            found.append((pos + section_header, size - section_header))
        pos = align(pos + size, SECTION_ALIGNMENT)
    if len(found) != 1:
        raise ImageError("driver file: %d PE32 sections at its top level, want 1" % len(found))
    return found[0], header_size


def read_driver_file_settings(ffs):
    (offset, size), _ = driver_file_pe(ffs)
    return read_pe_settings(ffs[offset:offset + size], "driver file's PE32 image")


def write_driver_file_settings(ffs, settings):
    """The file with its image's record replaced in place: sizes and the
    header stay; the data checksum is made again when the file carries one."""
    (offset, size), header_size = driver_file_pe(ffs)
    pe = write_pe_settings(ffs[offset:offset + size], settings, "driver file's PE32 image")
    out = bytearray(ffs)
    out[offset:offset + size] = pe
    out[17] = file_data_checksum(out[19], out[header_size:])
    return bytes(out)


# Command-line options shared by the tools that write the record

def add_options(parser):
    parser.add_argument("--settings", metavar="FILE",
                        help="set the driver's settings from FILE (NAME=VALUE lines; see docs/integration.md)")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                        help="set one setting: a token number, 'absent' or 'default' (repeatable; after --settings)")


def asked(args):
    return args.settings is not None or bool(args.set)


def inputs(args):
    """The settings file, when one is named: an input that no output may replace."""
    return (args.settings,) if args.settings is not None else ()
