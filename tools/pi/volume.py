"""Reads a firmware image into volumes, files and sections, opening the
encapsulations it knows (LZMA GUID-defined sections, uncompressed compression
sections, GUID-defined sections that need no processing, firmware volume image
sections). Every node keeps its bytes and its parent so a change deep inside
can be written back outwards."""

import lzma
import zlib

from .formats import (
    Bytes, ImageError, align, guid_text, sum16, sum8, file_header_checksum, file_state_bits,
    FV_SIGNATURE, FV_HEADER_SIZE, FV_HEADER_MIN, FVB2_ERASE_POLARITY, FFS2_GUID, FFS3_GUID,
    FILE_HEADER_SIZE, FILE_HEADER2_SIZE, FILE_ALIGNMENT, FFS_ATTRIB_LARGE_FILE, FFS_ATTRIB_CHECKSUM,
    FFS_FIXED_CHECKSUM, FILE_HEADER_VALID, FILE_HEADER_INVALID, FILE_DATA_VALID, FILE_DELETED,
    FILETYPES_WITHOUT_SECTIONS, SECTION_HEADER_SIZE, SECTION_HEADER2_SIZE, SECTION_ALIGNMENT,
    SECTION_COMPRESSION, SECTION_GUID_DEFINED, SECTION_FIRMWARE_VOLUME_IMAGE,
    GUIDED_SECTION_PROCESSING_REQUIRED, LZMA_SECTION_GUID, CRC32_SECTION_GUID)

# Bounds on what an image may make this tool do.
MAX_NESTING = 16                     # volumes and encapsulations inside each other
MAX_DECODED_TOTAL = 256 << 20        # bytes produced by all LZMA sections together
LZMA_MEMORY_LIMIT = 512 << 20        # decoder dictionary and state
LZMA_UNKNOWN_SIZE = 0xFFFFFFFFFFFFFFFF


class Walk:
    """What one reading of an image found."""

    def __init__(self):
        self.volumes = []          # every volume whose files were read
        self.unopened = []         # encapsulations this tool cannot open
        self.decoded = 0


class Volume:
    def __init__(self, data, offset_text, parent):
        self.parent = parent       # Section holding it, or None at the top of the image
        self.where = offset_text
        self.image_offset = None
        b = Bytes(data, "firmware volume %s" % offset_text)
        if b.take(40, 4, "signature") != FV_SIGNATURE:
            raise ImageError("firmware volume %s: no _FVH signature" % offset_text)
        self.length = b.u64(32, "FvLength")
        self.attributes = b.u32(44, "Attributes")
        header_length = b.u16(48, "HeaderLength")
        ext_offset = b.u16(52, "ExtHeaderOffset")
        if b.u8(55, "Revision") != 2:
            raise ImageError("firmware volume %s: revision %d, not 2" % (offset_text, data[55]))
        if header_length < FV_HEADER_MIN or header_length % 2 or header_length > self.length:
            raise ImageError("firmware volume %s: header length %d is not possible" % (offset_text, header_length))
        if self.length > len(data):
            raise ImageError("firmware volume %s is truncated: its length is 0x%x but only 0x%x bytes are there"
                             % (offset_text, self.length, len(data)))
        header = b.take(0, header_length, "header")
        if sum16(header) != 0:
            raise ImageError("firmware volume %s: header checksum is wrong" % offset_text)
        self.raw = bytes(data[:self.length])
        self._check_block_map(b, header_length, offset_text)
        self.erase_byte = 0xFF if self.attributes & FVB2_ERASE_POLARITY else 0x00
        self.file_system = bytes(b.take(16, 16, "FileSystemGuid"))
        start = header_length
        if ext_offset:
            ext = Bytes(self.raw, "firmware volume %s extended header" % offset_text)
            ext_size = ext.u32(ext_offset + 16, "ExtHeaderSize")
            if ext_offset < header_length or ext_size < 20 or ext_offset + ext_size > self.length:
                raise ImageError("firmware volume %s: extended header out of place" % offset_text)
            start = ext_offset + ext_size
        self.files_start = align(start, FILE_ALIGNMENT)
        self.files = None          # None: a file system this tool does not read

    def _check_block_map(self, b, header_length, where):
        total, at = 0, FV_HEADER_SIZE
        while True:
            if at + 8 > header_length:
                raise ImageError("firmware volume %s: block map has no end entry" % where)
            count, size = b.u32(at, "block count"), b.u32(at + 4, "block length")
            if count == 0 and size == 0:
                break
            total += count * size
            at += 8
        if total != self.length:
            raise ImageError("firmware volume %s: block map covers 0x%x bytes, length is 0x%x"
                             % (where, total, self.length))

    @property
    def large_files_allowed(self):
        return self.file_system == FFS3_GUID

    def files_end(self):
        """End of the last file, or where files start when there are none."""
        return max([f.offset + f.size for f in self.files], default=self.files_start)

    def read_files(self, walk, depth):
        if self.file_system not in (FFS2_GUID, FFS3_GUID):
            return
        self.files = []
        b = Bytes(self.raw, "firmware volume %s" % self.where)
        pos = self.files_start
        erased_header = bytes([self.erase_byte]) * FILE_HEADER_SIZE
        while pos < self.length:
            if self.length - pos < FILE_HEADER_SIZE or self.raw[pos:pos + FILE_HEADER_SIZE] == erased_header:
                break
            f = File(self, b, pos)
            self.files.append(f)
            f.read_sections(walk, depth)
            pos = align(pos + f.size, FILE_ALIGNMENT)
        walk.volumes.append(self)


class File:
    def __init__(self, volume, b, pos):
        self.volume = volume
        self.offset = pos
        where = "file at 0x%x of firmware volume %s" % (pos, volume.where)
        self.where = where
        self.name = bytes(b.take(pos, 16, "file name"))
        self.type = b.u8(pos + 18, "file type")
        self.attributes = b.u8(pos + 19, "file attributes")
        self.raw_state = b.u8(pos + 23, "file state")
        self.header_size = FILE_HEADER_SIZE
        self.size = b.u24(pos + 20, "file size")
        if self.attributes & FFS_ATTRIB_LARGE_FILE:
            if not volume.large_files_allowed:
                raise ImageError("%s: large file in a volume that cannot hold one" % where)
            self.header_size = FILE_HEADER2_SIZE
            self.size = b.u64(pos + 24, "extended file size")
        if self.size < self.header_size or pos + self.size > volume.length:
            raise ImageError("%s: size 0x%x does not fit its volume" % (where, self.size))
        state = file_state_bits(self.raw_state, volume.erase_byte)
        self.live = bool(state & FILE_HEADER_VALID) and not state & (FILE_HEADER_INVALID | FILE_DELETED)
        self.sections = []
        if not self.live:
            return
        header = b.take(pos, self.header_size, "file header")
        if header[16] != file_header_checksum(header):
            raise ImageError("%s (%s): header checksum is wrong" % (where, guid_text(self.name)))
        if state & FILE_DATA_VALID:
            body = b.take(pos + self.header_size, self.size - self.header_size, "file data")
            if self.attributes & FFS_ATTRIB_CHECKSUM:
                if sum8(body) + header[17] & 0xFF:
                    raise ImageError("%s (%s): data checksum is wrong" % (where, guid_text(self.name)))
            elif header[17] != FFS_FIXED_CHECKSUM:
                raise ImageError("%s (%s): data checksum 0x%02x without the checksum attribute"
                                 % (where, guid_text(self.name), header[17]))

    @property
    def raw(self):
        return self.volume.raw[self.offset:self.offset + self.size]

    @property
    def body(self):
        return self.raw[self.header_size:]

    def read_sections(self, walk, depth):
        if self.live and self.type not in FILETYPES_WITHOUT_SECTIONS:
            self.sections = read_sections(self.body, self, "%s (%s)" % (self.where, guid_text(self.name)),
                                          walk, depth)


class Section:
    def __init__(self, parent, offset, section_type, header_size, raw):
        self.parent = parent       # File or Section whose contents hold it
        self.offset = offset       # within the parent's contents
        self.type = section_type
        self.header_size = header_size
        self.raw = raw
        self.children = []         # sections inside an opened encapsulation
        self.volume = None         # the volume of a volume image section
        self.kind = "plain"
        self.contents_offset = header_size   # where the children start, within raw
        self.decoded = None        # the decompressed contents of an LZMA section
        self.lzma_properties = None

    @property
    def contents(self):
        """What the children were read from."""
        return self.decoded if self.kind == "lzma" else self.raw[self.contents_offset:]


def read_sections(data, parent, where, walk, depth):
    sections = []
    b = Bytes(data, where)
    pos = 0
    while len(data) - pos >= SECTION_HEADER_SIZE:
        size = b.u24(pos, "section size")
        section_type = b.u8(pos + 3, "section type")
        header_size = SECTION_HEADER_SIZE
        if size == 0xFFFFFF:
            header_size = SECTION_HEADER2_SIZE
            size = b.u32(pos + 4, "extended section size")
        if size < header_size or pos + size > len(data):
            raise ImageError("%s: section at 0x%x has size 0x%x, which does not fit" % (where, pos, size))
        s = Section(parent, pos, section_type, header_size, data[pos:pos + size])
        open_section(s, "%s, section at 0x%x" % (where, pos), walk, depth)
        sections.append(s)
        pos = align(pos + size, SECTION_ALIGNMENT)
    return sections


def open_section(s, where, walk, depth):
    b = Bytes(s.raw, where)
    hs = s.header_size
    if s.type in (SECTION_FIRMWARE_VOLUME_IMAGE, SECTION_GUID_DEFINED, SECTION_COMPRESSION) and depth >= MAX_NESTING:
        raise ImageError("%s: volumes and sections nested deeper than %d" % (where, MAX_NESTING))
    if s.type == SECTION_FIRMWARE_VOLUME_IMAGE:
        s.kind = "volume"
        s.volume = Volume(s.raw[hs:], "in " + where, s)
        s.volume.read_files(walk, depth + 1)
    elif s.type == SECTION_GUID_DEFINED:
        guid = bytes(b.take(hs, 16, "section GUID"))
        data_offset = b.u16(hs + 16, "DataOffset")
        attributes = b.u16(hs + 18, "section attributes")
        if data_offset < hs + 20 or data_offset > len(s.raw):
            raise ImageError("%s: DataOffset 0x%x is out of the section" % (where, data_offset))
        s.contents_offset = data_offset
        if guid == LZMA_SECTION_GUID:
            s.kind = "lzma"
            s.lzma_properties = bytes(b.take(data_offset, 5, "LZMA properties"))
            s.decoded = lzma_decode(s.raw[data_offset:], where, walk)
            s.children = read_sections(s.decoded, s, where + " (decompressed)", walk, depth + 1)
        elif not attributes & GUIDED_SECTION_PROCESSING_REQUIRED:
            s.kind = "guided"
            s.guid = guid
            if guid == CRC32_SECTION_GUID:
                check_crc32(s, b, where)
            s.children = read_sections(s.raw[data_offset:], s, where, walk, depth + 1)
        else:
            walk.unopened.append("GUID-defined section %s (%s)" % (guid_text(guid), where))
    elif s.type == SECTION_COMPRESSION:
        compression = b.u8(hs + 4, "CompressionType")
        if compression == 0:
            s.kind = "stored"
            s.contents_offset = hs + 5
            s.children = read_sections(s.raw[hs + 5:], s, where, walk, depth + 1)
        else:
            walk.unopened.append("compression section of type %d (%s)" % (compression, where))


def check_crc32(s, b, where):
    """A checksummed section's CRC must hold before anything inside it is
    trusted; rewriting it over damaged contents would hide the damage."""
    data_offset = s.contents_offset
    if data_offset < s.header_size + 24:
        raise ImageError("%s: CRC32 section has no room for its CRC (DataOffset 0x%x)" % (where, data_offset))
    stored = b.u32(s.header_size + 20, "CRC32")
    actual = zlib.crc32(s.raw[data_offset:])
    if stored != actual:
        raise ImageError("%s: CRC32 section's CRC is wrong (0x%08x stored, 0x%08x over its contents)"
                         % (where, stored, actual))


def lzma_properties(props, where):
    value = props[0]
    if value >= 9 * 5 * 5:
        raise ImageError("%s: LZMA properties byte 0x%02x is not valid" % (where, value))
    lc, value = value % 9, value // 9
    lp, pb = value % 5, value // 5
    dictionary = int.from_bytes(props[1:5], "little")
    return lc, lp, pb, dictionary


def lzma_decode(data, where, walk):
    b = Bytes(data, where)
    b.take(0, 13, "LZMA header")
    lzma_properties(data[:5], where)
    size = b.u64(5, "LZMA uncompressed size")
    room = MAX_DECODED_TOTAL - walk.decoded
    if size != LZMA_UNKNOWN_SIZE and size > room:
        raise ImageError("%s: LZMA data claims 0x%x bytes, more than this tool unpacks" % (where, size))
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE, memlimit=LZMA_MEMORY_LIMIT)
    try:
        out = decoder.decompress(bytes(data), max_length=room + 1)
    except (lzma.LZMAError, MemoryError) as e:
        raise ImageError("%s: LZMA data cannot be decompressed (%s)" % (where, e))
    if len(out) > room:
        raise ImageError("%s: LZMA data unpacks to more than this tool unpacks" % where)
    if size != LZMA_UNKNOWN_SIZE and len(out) != size:
        raise ImageError("%s: LZMA data is truncated: 0x%x of 0x%x bytes" % (where, len(out), size))
    if size == LZMA_UNKNOWN_SIZE and not decoder.eof:
        raise ImageError("%s: LZMA data is truncated" % where)
    walk.decoded += len(out)
    return out


def find_top_volumes(data):
    """The volumes laid side by side in an image, their headers checked. A
    signature on an 8-byte boundary outside every volume is taken for a
    volume header, so a damaged one is refused rather than passed over."""
    top = []
    pos = 0
    while True:
        hit = data.find(FV_SIGNATURE, pos + 40)
        if hit < 0:
            break
        base = hit - 40
        pos = base + 1
        if base % 8:
            continue
        v = Volume(data[base:], "at 0x%x" % base, None)
        v.image_offset = base
        top.append(v)
        pos = base + v.length
    if not top:
        raise ImageError("not a PI firmware image: no firmware volume header found")
    return top


def check_image_end(top, size):
    """An x86 machine starts at the top of its flash: an image must end where
    its last volume ends. (Checked once the machine is known: an image of
    another machine is refused for that, whatever its layout.)"""
    end = top[-1].image_offset + top[-1].length
    if end != size:
        raise ImageError("the image does not end where its last firmware volume (at 0x%x) ends: 0x%x bytes "
                         "follow it; a cut or damaged image" % (top[-1].image_offset, size - end))


def read_image(data):
    """Every top-level volume of an image, with what lies inside them read."""
    top = find_top_volumes(data)
    walk = Walk()
    for v in top:
        v.read_files(walk, 1)
    return top, walk
