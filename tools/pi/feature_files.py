"""The files that carry the whole feature in a firmware image besides the
recovery driver: the caller as an APPLICATION file the boot manager starts
from the volume, and the DRIVER file that registers its F11 binding. Putting
them in an image takes them as a list (`embed_files`), all in one rewrite of
the DXE volume."""

import struct

from .driver_file import dependency_expression, ucs2z
from .driver_file import RECOVERY_LAUNCH_FILE_NAME
from .embed import (
    check_machine, check_start_code, choose_dxe_volume, pad_file, read_driver_file, require_erased, write_volume_back)
from .formats import (
    Bytes, ImageError, align, build_file, build_section, guid_bytes, join_sections, file_state_byte,
    file_state_bits, file_header_checksum, file_data_checksum,
    FILE_HEADER_SIZE, FILE_HEADER2_SIZE, FILE_ALIGNMENT, FFS_ATTRIB_LARGE_FILE, FILE_STATE_VALID,
    FV_FILETYPE_DRIVER, SECTION_DXE_DEPEX, SECTION_PE32, SECTION_USER_INTERFACE, SECTION_VERSION)
from .volume import Walk, read_image, read_sections

FV_FILETYPE_APPLICATION = 0x09
PE_SUBSYSTEM_APPLICATION = 10
PE_SUBSYSTEM_BOOT_SERVICE_DRIVER = 11

# The registration writes Boot#### and Key####: it must run once variables
# can be read and written, and nothing else.
HOTKEY_DEPENDENCIES = (
    ("1E5668E2-8481-11D4-BCF1-0080C73C8881", "variable architectural"),
    ("6441F818-6362-4E44-B570-7DBA31DD2453", "variable-write architectural"),
)


def pe_subsystem(pe, what):
    b = Bytes(pe, what)
    if b.take(0, 2, "DOS header") != b"MZ":
        raise ImageError("%s: not a PE image (no MZ signature)" % what)
    at = struct.unpack_from("<I", b.take(0x3C, 4, "PE header offset"))[0]
    if b.take(at, 4, "PE signature") != b"PE\0\0":
        raise ImageError("%s: no PE signature" % what)
    # Subsystem sits at offset 68 of the optional header, after the 20-byte file header.
    return struct.unpack_from("<H", b.take(at + 24 + 68, 2, "PE subsystem"))[0]


def _sections(pe, name, version, depex=None):
    sections = []
    if depex is not None:
        sections.append(build_section(SECTION_DXE_DEPEX, dependency_expression(depex)))
    sections += [build_section(SECTION_PE32, pe), build_section(SECTION_USER_INTERFACE, ucs2z(name)),
                 build_section(SECTION_VERSION, struct.pack("<H", 0) + ucs2z(version))]
    return join_sections(sections)


def build_application_file(pe, file_guid, name, version):
    """An EFI application as an APPLICATION file: no dependency expression,
    since the dispatcher never starts it; a boot option names it."""
    if pe_subsystem(pe, "application image") != PE_SUBSYSTEM_APPLICATION:
        raise ImageError("application image: its PE subsystem is not an EFI application")
    return build_file(guid_bytes(file_guid), FV_FILETYPE_APPLICATION, 0, _sections(pe, name, version),
                      file_state_byte(0xFF))


def build_hotkey_file(pe, file_guid, name, version):
    if pe_subsystem(pe, "hot-key driver image") != PE_SUBSYSTEM_BOOT_SERVICE_DRIVER:
        raise ImageError("hot-key driver image: its PE subsystem is not a boot-service driver")
    return build_file(guid_bytes(file_guid), FV_FILETYPE_DRIVER, 0,
                      _sections(pe, name, version, [g for g, _ in HOTKEY_DEPENDENCIES]), file_state_byte(0xFF))


def read_application_file(data):
    """Checks an APPLICATION file as the firmware would and returns its name."""
    b = Bytes(data, "application file")
    header = b.take(0, FILE_HEADER_SIZE, "file header")
    attributes = header[19]
    header_size, size = FILE_HEADER_SIZE, b.u24(20, "file size")
    if attributes & FFS_ATTRIB_LARGE_FILE:
        header_size, size = FILE_HEADER2_SIZE, b.u64(24, "extended file size")
        header = b.take(0, header_size, "file header")
    if size != len(data):
        raise ImageError("application file: its header says 0x%x bytes, the file has 0x%x" % (size, len(data)))
    if header[18] != FV_FILETYPE_APPLICATION:
        raise ImageError("application file: type 0x%02x, not an APPLICATION file" % header[18])
    if header[16] != file_header_checksum(header):
        raise ImageError("application file: header checksum is wrong")
    if header[17] != file_data_checksum(attributes, data[header_size:]):
        raise ImageError("application file: data checksum is wrong")
    if file_state_bits(header[23], 0xFF) != FILE_STATE_VALID and header[23] != FILE_STATE_VALID:
        raise ImageError("application file: state 0x%02x is not a valid file's" % header[23])
    sections = read_sections(data[header_size:], None, "application file", Walk(), 1)
    if not any(s.type == SECTION_PE32 for s in sections):
        raise ImageError("application file: no PE32 section")
    return bytes(header[:16])




def insert_files(volume, files):
    """The volume's bytes with every (name, file) appended after its last
    file, in order; earlier copies of any of them are dropped when they are
    last and turned into pad files otherwise, so no other file moves."""
    names = {name for name, _ in files}
    if len(names) != len(files):
        raise ImageError("two of the files to embed have the same name GUID")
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
    require_erased(out, end, volume)
    at = align(end, FILE_ALIGNMENT)
    need = 0
    for _, data in files:
        need = align(need, FILE_ALIGNMENT) + len(data)
    if at + need > volume.length:
        raise ImageError("not enough room in the DXE volume %s: the files need 0x%x bytes, 0x%x are free"
                         % (volume.where, need, max(volume.length - at, 0)))
    for _, data in files:
        at = align(at, FILE_ALIGNMENT)
        placed = bytearray(data)
        placed[23] = file_state_byte(erase)
        out[at:at + len(placed)] = placed
        at += len(placed)
    return bytes(out)


def embed_files(image, driver, caller, hotkey):
    """The image with the driver, the caller (an APPLICATION file) and the F11
    registration (a DRIVER file) in its DXE volume, in that order; returns it
    with the volume and the three names."""
    # The image and the driver meet the same checks as the driver put alone:
    # the whole feature is no reason to build a machine that never starts.
    named = [(read_driver_file(driver, RECOVERY_LAUNCH_FILE_NAME), driver), (read_application_file(caller), caller),
             (read_driver_file(hotkey), hotkey)]
    top, walk = read_image(image)
    volume = choose_dxe_volume(walk)
    check_machine(walk, volume)
    check_start_code(top)
    out = bytearray(image)
    write_volume_back(volume, insert_files(volume, named), out)
    return bytes(out), volume, [name for name, _ in named]

