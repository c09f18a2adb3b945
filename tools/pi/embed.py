"""Puts a driver file into the DXE volume of a firmware image and writes every
enclosing volume, section and file back with its sizes and checksums."""

import lzma
import struct
import zlib

from .formats import (
    Bytes, ImageError, align, build_file, guid_text, file_header_checksum, file_data_checksum,
    file_state_byte, file_state_bits,
    FILE_HEADER_SIZE, FILE_HEADER2_SIZE, FILE_ALIGNMENT, FFS_ATTRIB_LARGE_FILE, FILE_STATE_VALID,
    FV_FILETYPE_DRIVER, FV_FILETYPE_DXE_CORE, FV_FILETYPE_FFS_PAD, FV_FILETYPE_SECURITY_CORE, CRC32_SECTION_GUID,
    SECTION_HEADER_SIZE, SECTION_HEADER2_SIZE, SECTION_ALIGNMENT, SECTION_GUID_DEFINED, SECTION_PE32, SECTION_TE)
from .driver_file import RECOVERY_LAUNCH_FILE_NAME
from .pe import MACHINE_X64, SUBSYSTEM_BOOT_SERVICE_DRIVER, check_driver_image, machine_text, read_pe, read_te
from .volume import Volume, Section, File, check_image_end, read_image, read_sections, lzma_properties, Walk

PAD_FILE_NAME = b"\xff" * 16
LZMA_MIN_DICTIONARY = 4096


class OurFile:
    """What one of the files this tool puts in must be: its type, its name
    (fixed for good, so another vendor's file is never taken for ours) and
    the subsystem of the image inside it."""

    def __init__(self, what, file_type, type_text, name, subsystem):
        self.what = what
        self.file_type = file_type
        self.type_text = type_text
        self.name = name
        self.subsystem = subsystem


DRIVER_FILE = OurFile("driver file", FV_FILETYPE_DRIVER, "a DRIVER file", RECOVERY_LAUNCH_FILE_NAME,
                      SUBSYSTEM_BOOT_SERVICE_DRIVER)


def read_our_file(data, kind=DRIVER_FILE):
    """Checks one of our firmware files as the dispatcher would, and the image
    inside it as the DXE core would before starting it; returns its name."""
    what = kind.what
    b = Bytes(data, what)
    header = b.take(0, FILE_HEADER_SIZE, "file header")
    attributes = header[19]
    header_size, size = FILE_HEADER_SIZE, b.u24(20, "file size")
    if attributes & FFS_ATTRIB_LARGE_FILE:
        header_size, size = FILE_HEADER2_SIZE, b.u64(24, "extended file size")
        header = b.take(0, header_size, "file header")
    if size != len(data):
        raise ImageError("%s: its header says 0x%x bytes, the file has 0x%x" % (what, size, len(data)))
    if header[18] != kind.file_type:
        raise ImageError("%s: type 0x%02x, not %s" % (what, header[18], kind.type_text))
    if bytes(header[:16]) != kind.name:
        raise ImageError("%s: its name is %s, not %s: another file than this tool puts in"
                         % (what, guid_text(header[:16]), guid_text(kind.name)))
    if header[16] != file_header_checksum(header):
        raise ImageError("%s: header checksum is wrong" % what)
    if header[17] != file_data_checksum(attributes, data[header_size:]):
        raise ImageError("%s: data checksum is wrong" % what)
    if file_state_bits(header[23], 0xFF) != FILE_STATE_VALID and header[23] != FILE_STATE_VALID:
        raise ImageError("%s: state 0x%02x is not a valid file's" % (what, header[23]))
    walk = Walk()
    sections = read_sections(data[header_size:], None, what, walk, 1)
    images = [s for s in sections if s.type == SECTION_PE32]
    if len(images) != 1:
        raise ImageError("%s: %s PE32 section" % (what, "no" if not images else "more than one"))
    check_driver_image(images[0].raw[images[0].header_size:], "%s, PE32 section" % what, (kind.subsystem,))
    return bytes(header[:16])


def executable_of(f):
    """The PE32 or TE image of a file, looked for through the encapsulations
    that were opened; None when there is none."""
    pending = list(f.sections)
    while pending:
        s = pending.pop(0)
        if s.type in (SECTION_PE32, SECTION_TE):
            body = s.raw[s.header_size:]
            where = "%s (%s), %s section" % (f.where, guid_text(f.name), "PE32" if s.type == SECTION_PE32 else "TE")
            return read_pe(body, where) if s.type == SECTION_PE32 else read_te(body, where)
        pending += s.children
        if s.volume is not None:
            return None   # a volume inside the file is no image of it
    return None


def image_machine(walk, volume, ours=frozenset()):
    """The machine the image's DXE phase runs on: its DXE core's, or where the
    core is out of reach, that of the chosen volume's drivers other than the
    files named in `ours`: a copy of ours that an earlier run put there says
    nothing of the platform, and it is about to be replaced, so the answer
    would change from one run to the next."""
    cores = [f for v in walk.volumes for f in v.files if f.live and f.type == FV_FILETYPE_DXE_CORE]
    if cores:
        found = executable_of(cores[0])
        if found is None:
            raise ImageError("%s: the DXE core holds no PE32 or TE image" % cores[0].where)
        return found.machine, "DXE core is"
    for f in volume.files:
        if f.live and f.type == FV_FILETYPE_DRIVER and f.name not in ours:
            found = executable_of(f)
            if found is not None:
                return found.machine, "DRIVER files are"
    raise ImageError("cannot tell which machine the image is for: no DXE core and no DRIVER file with an image "
                     "in the DXE volume %s" % volume.where)


def check_machine(walk, volume, machine=MACHINE_X64, ours=frozenset()):
    found, source = image_machine(walk, volume, ours)
    if found != machine:
        raise ImageError("the image is for another machine: its %s for %s, the driver for %s"
                         % (source, machine_text(found), machine_text(machine)))


def check_start_code(top):
    """An x86 machine starts at the top of its flash, in the volume holding the
    SEC core; an image without it there never shows anything."""
    last = top[-1]
    if not any(f.live and f.type == FV_FILETYPE_SECURITY_CORE for f in last.files or ()):
        raise ImageError("the image's last firmware volume (at 0x%x) holds no SEC core: the start code is "
                         "missing, a cut or incomplete image" % last.image_offset)


def choose_dxe_volume(walk):
    """The volume holding the DXE core; on images that keep the core elsewhere,
    the one holding the most DRIVER files."""
    def count(v, file_type):
        return sum(1 for f in v.files if f.live and f.type == file_type)
    with_core = [v for v in walk.volumes if count(v, FV_FILETYPE_DXE_CORE)]
    # Two cores (an image laid twice, a backup copy): only one of them runs,
    # and the files put beside the other would never be started.
    if len(with_core) > 1:
        raise ImageError("the image holds %d DXE cores, in %s: which one the machine starts cannot be told"
                         % (len(with_core), "; ".join("firmware volume %s" % v.where for v in with_core)))
    if with_core:
        return with_core[0]
    best = max(walk.volumes, key=lambda v: count(v, FV_FILETYPE_DRIVER), default=None)
    if best is not None and count(best, FV_FILETYPE_DRIVER):
        return best
    if walk.unopened:
        raise ImageError("unknown compression: cannot open %s; no DXE volume found outside it"
                         % "; ".join(walk.unopened))
    raise ImageError("no DXE volume found: none of the %d firmware volumes read (%s) holds the DXE core or any "
                     "DRIVER file" % (len(walk.volumes), ", ".join(v.where for v in walk.volumes) or "none"))


def require_erased(data, start, volume):
    """A reader takes the first header after the last file that is not all
    erased bytes for another file; a volume whose free space holds anything
    else cannot take a file of different length without showing that as one."""
    rest = data[start:volume.length]
    if rest.count(volume.erase_byte) != len(rest):
        raise ImageError("firmware volume %s: the free space after its last file holds data" % volume.where)


def pad_file(f, erase_byte):
    """A pad file taking exactly the place of `f`."""
    # A file just above the small header's limit keeps the large header, or
    # its pad would come out 8 bytes short.
    large = f.size > 0xFFFFFF
    body = bytes([erase_byte]) * (f.size - (FILE_HEADER2_SIZE if large else FILE_HEADER_SIZE))
    return build_file(PAD_FILE_NAME, FV_FILETYPE_FFS_PAD, 0, body, file_state_byte(erase_byte), large)


def insert_files(volume, files):
    """The volume's bytes with every (name, file) appended after its last
    file, in order; earlier copies of any of them are dropped when they are
    last and turned into pad files otherwise, so no other file moves."""
    names = {name for name, _ in files}
    if len(names) != len(files):
        raise ImageError("two of the files to embed have the same name GUID")
    for name, data in files:
        if data[19] & FFS_ATTRIB_LARGE_FILE and not volume.large_files_allowed:
            raise ImageError("the file %s has a large header, which the DXE volume %s cannot hold "
                             "(its file system is FFS2)" % (guid_text(name), volume.where))
    out = bytearray(volume.raw)
    erase = volume.erase_byte
    kept = list(volume.files)
    while kept and kept[-1].live and kept[-1].name in names:
        f = kept.pop()
        out[f.offset:f.offset + f.size] = bytes([erase]) * f.size
    for f in kept:
        if f.live and f.name in names:
            out[f.offset:f.offset + f.size] = pad_file(f, erase)
    end = max([f.offset + f.size for f in kept], default=volume.files_start)
    at = align(end, FILE_ALIGNMENT)
    need = 0
    for _, data in files:
        need = align(need, FILE_ALIGNMENT) + len(data)
    if at + need > volume.length:
        raise ImageError("not enough room in the DXE volume %s: %s 0x%x bytes, 0x%x are free"
                         % (volume.where, "the driver needs" if len(files) == 1 else "the files need", need,
                            max(volume.length - at, 0)))
    require_erased(out, end, volume)
    for _, data in files:
        at = align(at, FILE_ALIGNMENT)
        placed = bytearray(data)
        placed[23] = file_state_byte(erase)
        out[at:at + len(placed)] = placed
        at += len(placed)
    return bytes(out)


def splice(contents, child, new, where):
    """`contents` with the child at `child.offset` replaced by `new`; a child that
    changes size must be the last thing in `contents`, so nothing after it moves."""
    old_end = child.offset + len(child.raw) if isinstance(child, Section) else child.offset + child.size
    if len(new) != old_end - child.offset and len(contents) - old_end >= SECTION_ALIGNMENT:
        raise ImageError("%s: a resized part is followed by others that would have to move" % where)
    if len(new) == old_end - child.offset:
        return contents[:child.offset] + new + contents[old_end:]
    return contents[:child.offset] + new


def rebuild_section(s, contents):
    """The section `s` holding `contents` in place of its children."""
    if s.kind == "volume":
        # The volume keeps its length; whatever the section holds after it stays.
        return s.raw[:s.header_size] + contents + s.raw[s.header_size + len(contents):]
    prefix = s.raw[s.header_size:s.contents_offset]   # GUID, DataOffset, attributes, or the compression fields
    if s.kind == "lzma":
        lc, lp, pb, dictionary = lzma_properties(s.lzma_properties, "LZMA section")
        # The encoder takes no dictionary below 4 KiB; a decoder given a larger
        # one than the data needs decodes it the same.
        dictionary = max(dictionary, LZMA_MIN_DICTIONARY)
        try:
            packed = lzma.compress(contents, format=lzma.FORMAT_ALONE,
                                   filters=[{"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb,
                                             "dict_size": dictionary, "preset": 9}])
        except lzma.LZMAError as e:
            raise ImageError("LZMA section: cannot compress with lc %d, lp %d, pb %d, dictionary 0x%x (%s)"
                             % (lc, lp, pb, dictionary, e))
        if packed[0] != s.lzma_properties[0]:
            raise ImageError("LZMA section: the encoder changed the properties")
        # The firmware's decoder needs the real size, not the "unknown" the format writes.
        contents = packed[:5] + struct.pack("<Q", len(contents)) + packed[13:]
    if s.kind == "stored":
        prefix = struct.pack("<I", len(contents)) + prefix[4:]
    if s.kind == "guided":
        # What such a section proves about its contents would no longer hold;
        # only the checksum kind can be redone here.
        if s.guid != CRC32_SECTION_GUID or len(prefix) < 24:
            raise ImageError("cannot rewrite GUID-defined section %s: its contents are checked in a way "
                             "this tool does not know" % guid_text(s.guid))
        prefix = prefix[:20] + struct.pack("<I", zlib.crc32(contents)) + prefix[24:]
    # Keep the long header once a section has it; take it when the size needs it.
    small = s.header_size == SECTION_HEADER_SIZE and SECTION_HEADER_SIZE + len(prefix) + len(contents) < 0xFFFFFF
    header_size = SECTION_HEADER_SIZE if small else SECTION_HEADER2_SIZE
    size = header_size + len(prefix) + len(contents)
    if s.type == SECTION_GUID_DEFINED:
        data_offset = header_size + len(prefix)
        prefix = prefix[:16] + struct.pack("<H", data_offset) + prefix[18:]
    if header_size == SECTION_HEADER_SIZE:
        header = size.to_bytes(3, "little") + bytes([s.type])
    else:
        header = b"\xff\xff\xff" + bytes([s.type]) + struct.pack("<I", size)
    return header + prefix + contents


def rebuild_file(f, body):
    if f.header_size + len(body) > 0xFFFFFF and not f.volume.large_files_allowed:
        raise ImageError("%s: would grow past the largest file its volume can hold" % f.where)
    return build_file(f.name, f.type, f.attributes, body, f.raw_state)


def write_volume_back(v, data, image):
    """Carries the new bytes of volume `v` out to the image."""
    node, new = v, data
    while True:
        parent = getattr(node, "parent", None)
        if isinstance(node, Volume):
            if parent is None:
                image[node.image_offset:node.image_offset + node.length] = new
                return
            node, new = parent, rebuild_section(parent, new)
        elif isinstance(node, Section):
            if isinstance(parent, File):
                body = splice(parent.body, node, new, parent.where)
                node, new = parent, rebuild_file(parent, body)
            else:
                contents = splice(parent.contents, node, new, "section")
                node, new = parent, rebuild_section(parent, contents)
        else:   # a File: write it into its volume, which keeps its length
            vol = node.volume
            out = bytearray(vol.raw)
            end = node.offset + len(new)
            if node is not vol.files[-1] and len(new) != node.size:
                raise ImageError("%s: it changes size but other files follow it in its volume" % node.where)
            if end > vol.length:
                raise ImageError("not enough room in firmware volume %s: %s needs 0x%x bytes, 0x%x are free"
                                 % (vol.where, node.where, len(new), vol.length - node.offset))
            if len(new) != node.size:
                require_erased(vol.raw, node.offset + node.size, vol)
            out[node.offset:node.offset + node.size] = bytes([vol.erase_byte]) * node.size
            out[node.offset:end] = new
            node, new = vol, bytes(out)


def embed_named(image, named):
    """The image with every (name, file) of `named`, checked already, in its
    DXE volume; returns it with the volume. Whatever would give a machine
    that never starts is refused first."""
    top, walk = read_image(image)
    volume = choose_dxe_volume(walk)
    check_machine(walk, volume, ours=frozenset(name for name, _ in named))
    check_image_end(top, len(image))
    check_start_code(top)
    out = bytearray(image)
    write_volume_back(volume, insert_files(volume, named), out)
    return bytes(out), volume


def embed(image, driver):
    """The image with `driver` (the driver's DRIVER firmware file) in its DXE volume."""
    name = read_our_file(driver)
    out, volume = embed_named(image, [(name, driver)])
    return out, volume, name
