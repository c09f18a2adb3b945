"""The driver as a DRIVER firmware file: dependency expression, PE32,
user-interface name and version sections."""

import struct

from .formats import (
    build_file, build_section, guid_bytes, join_sections, file_state_byte,
    DEPEX_PUSH, DEPEX_AND, DEPEX_END, FFS_ATTRIB_CHECKSUM, FV_FILETYPE_DRIVER, SECTION_DXE_DEPEX, SECTION_PE32,
    SECTION_USER_INTERFACE, SECTION_VERSION)
from .pe import check_driver_image

# The driver's file name, fixed for good: an earlier copy in a volume is found
# by it, and integrators' flash layouts name it (the build passes the same
# value to make-ffs).
RECOVERY_LAUNCH_FILE_GUID = "C36D698B-0BBA-4F4C-9CA6-1F9B2C3BB17C"
RECOVERY_LAUNCH_FILE_NAME = guid_bytes(RECOVERY_LAUNCH_FILE_GUID)

# What must exist before the entry point runs. The entry caches the HII
# protocols once, and a caller may call LaunchRecovery as soon as the protocol
# is installed, so everything the launch cannot do without is named here.
DEPENDENCIES = (
    # Cached at entry; without them the Secure Boot prompt can never be shown.
    ("EF9FC172-A1B2-4693-B327-6D32FC416042", "HII database"),
    ("0FD96974-23AA-4CDC-B9CB-98D17750322A", "HII string"),
    # GetVariable: Boot####, BootOrder, the vendor boot order, SecureBoot, PlatformLang.
    ("1E5668E2-8481-11D4-BCF1-0080C73C8881", "variable architectural"),
    # SetVariable: Boot####, BootCurrent, F11BootOptions, F11ColdReset, HDDP, MemoryTypeInformation.
    ("6441F818-6362-4E44-B570-7DBA31DD2453", "variable-write architectural"),
    # The cold-reset gate and the memory type update reset and must not come back.
    ("27CFAC88-46CC-11D4-9A38-0090273FC14D", "reset architectural"),
    # LoadImage asks the platform's image policy through it; before it exists
    # an image would be started unchecked. The Security2 protocol is not named:
    # a platform may lack it, and the driver would then never be started.
    ("A46423E3-4617-49F1-B9FF-D1BFA9115839", "security architectural"),
)


def dependency_expression(guids):
    out = bytearray()
    for g in guids:
        guid_bytes(g)   # a malformed GUID is refused here, by name
    for i, g in enumerate(guids):
        out += bytes([DEPEX_PUSH]) + guid_bytes(g)
        if i:
            out.append(DEPEX_AND)
    out.append(DEPEX_END)
    return bytes(out)


def ucs2z(text):
    return text.encode("utf-16-le") + b"\0\0"


def build_driver_file(pe, file_guid, name, version, build_number=0, also_depend=()):
    # A DRIVER file whose image the DXE core will not start (an application,
    # a runtime driver, another machine's) leaves the platform without it.
    check_driver_image(pe, "driver image")
    sections = [
        build_section(SECTION_DXE_DEPEX, dependency_expression([g for g, _ in DEPENDENCIES] + list(also_depend))),
        build_section(SECTION_PE32, pe),
        build_section(SECTION_USER_INTERFACE, ucs2z(name)),
        build_section(SECTION_VERSION, struct.pack("<H", build_number) + ucs2z(version)),
    ]
    # The State byte is that of a flash whose erased bits read 1, as on the
    # platforms this file is built for; embed-driver sets it for the volume it
    # goes into. The data checksum is a real one, so a body damaged on the
    # way is caught before it is flashed.
    return build_file(guid_bytes(file_guid), FV_FILETYPE_DRIVER, FFS_ATTRIB_CHECKSUM, join_sections(sections),
                      file_state_byte(0xFF))
