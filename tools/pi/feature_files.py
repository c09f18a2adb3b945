"""The files that carry the whole feature in a firmware image besides the
recovery driver: the caller as an APPLICATION file the boot manager starts
from the volume, and the DRIVER file that registers its F11 binding. Putting
them in an image takes them as a list (`embed_files`), all in one rewrite of
the DXE volume."""

import struct

from .driver_file import dependency_expression, ucs2z
from .embed import OurFile, embed_named, read_our_file
from .formats import (
    build_file, build_section, guid_bytes, join_sections, file_state_byte,
    FFS_ATTRIB_CHECKSUM, FV_FILETYPE_DRIVER, SECTION_DXE_DEPEX, SECTION_PE32, SECTION_USER_INTERFACE, SECTION_VERSION)
from .pe import SUBSYSTEM_APPLICATION, SUBSYSTEM_BOOT_SERVICE_DRIVER, check_driver_image

FV_FILETYPE_APPLICATION = 0x09

# The files' names, fixed for good: the F11 target names the caller by its
# GUID and an earlier copy of each is found by it (the build passes the same
# values to make-ffs; hotkey/image_files.h holds them for the C++ side).
RECOVERY_START_FILE_GUID = "7AEFFDA6-FB5D-4906-AF41-9794FEFC49E1"
RECOVERY_HOTKEY_FILE_GUID = "1B37BBE6-DF14-487D-94A2-91BF29EDF4D5"

CALLER_FILE = OurFile("application file", FV_FILETYPE_APPLICATION, "an APPLICATION file",
                      guid_bytes(RECOVERY_START_FILE_GUID), SUBSYSTEM_APPLICATION)
HOTKEY_FILE = OurFile("hot-key driver file", FV_FILETYPE_DRIVER, "a DRIVER file",
                      guid_bytes(RECOVERY_HOTKEY_FILE_GUID), SUBSYSTEM_BOOT_SERVICE_DRIVER)

# The registration writes Boot#### and Key####: it must run once variables
# can be read and written, and nothing else.
HOTKEY_DEPENDENCIES = (
    ("1E5668E2-8481-11D4-BCF1-0080C73C8881", "variable architectural"),
    ("6441F818-6362-4E44-B570-7DBA31DD2453", "variable-write architectural"),
)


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
    check_driver_image(pe, "application image", (SUBSYSTEM_APPLICATION,))
    return build_file(guid_bytes(file_guid), FV_FILETYPE_APPLICATION, FFS_ATTRIB_CHECKSUM,
                      _sections(pe, name, version), file_state_byte(0xFF))


def build_hotkey_file(pe, file_guid, name, version):
    check_driver_image(pe, "hot-key driver image")
    return build_file(guid_bytes(file_guid), FV_FILETYPE_DRIVER, FFS_ATTRIB_CHECKSUM,
                      _sections(pe, name, version, [g for g, _ in HOTKEY_DEPENDENCIES]), file_state_byte(0xFF))


def embed_files(image, driver, caller, hotkey):
    """The image with the driver, the caller (an APPLICATION file) and the F11
    registration (a DRIVER file) in its DXE volume, in that order; returns it
    with the volume and the three names."""
    named = [(read_our_file(driver), driver), (read_our_file(caller, CALLER_FILE), caller),
             (read_our_file(hotkey, HOTKEY_FILE), hotkey)]
    out, volume = embed_named(image, named)
    return out, volume, [name for name, _ in named]
