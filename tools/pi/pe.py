"""What a firmware file's executable image is: its machine and subsystem,
read from the PE or TE headers with every read bounded, and the checks a
driver image must pass before it goes into a firmware file or an image."""

from .formats import Bytes, ImageError

MACHINE_X64 = 0x8664
MACHINE_NAMES = {
    0x014C: "IA32",
    0x0200: "Itanium",
    0x01C2: "ARM Thumb",
    0x01C4: "ARM",
    0x5032: "RISC-V 32",
    0x5064: "RISC-V 64",
    0x6264: "LoongArch 64",
    MACHINE_X64: "x86-64",
    0xAA64: "AArch64",
}

SUBSYSTEM_APPLICATION = 10
SUBSYSTEM_BOOT_SERVICE_DRIVER = 11
SUBSYSTEM_RUNTIME_DRIVER = 12
SUBSYSTEM_NAMES = {
    SUBSYSTEM_APPLICATION: "an application",
    SUBSYSTEM_BOOT_SERVICE_DRIVER: "a boot-service driver",
    SUBSYSTEM_RUNTIME_DRIVER: "a runtime driver",
    13: "an option ROM image",
}

PE32_MAGIC = 0x10B
PE32_PLUS_MAGIC = 0x20B
DOS_HEADER_SIZE = 64
COFF_HEADER_SIZE = 20
SECTION_HEADER_SIZE = 40


def machine_text(machine):
    return "%s (machine 0x%04x)" % (MACHINE_NAMES.get(machine, "unknown"), machine)


def subsystem_text(subsystem):
    return "%s (subsystem %d)" % (SUBSYSTEM_NAMES.get(subsystem, "not a UEFI image"), subsystem)


class ExecutableImage:
    def __init__(self, machine, subsystem):
        self.machine = machine
        self.subsystem = subsystem


def read_pe(data, where):
    """The machine and subsystem of a PE image whose headers, section table and
    section contents all lie inside `data`."""
    b = Bytes(data, where)
    if bytes(b.take(0, 2, "DOS signature")) != b"MZ":
        raise ImageError("%s: not a PE image (no MZ signature)" % where)
    if len(data) < DOS_HEADER_SIZE:
        raise ImageError("%s: not a PE image (0x%x bytes, less than a DOS header)" % (where, len(data)))
    pe = b.u32(0x3C, "PE header offset")
    if pe > len(data) or bytes(b.take(pe, 4, "PE signature")) != b"PE\0\0":
        raise ImageError("%s: not a PE image (no PE signature at 0x%x)" % (where, pe))
    machine = b.u16(pe + 4, "Machine")
    sections = b.u16(pe + 6, "NumberOfSections")
    optional_size = b.u16(pe + 20, "SizeOfOptionalHeader")
    optional = pe + 4 + COFF_HEADER_SIZE
    magic = b.u16(optional, "optional header magic")
    if magic not in (PE32_MAGIC, PE32_PLUS_MAGIC):
        raise ImageError("%s: optional header magic 0x%04x is neither PE32 nor PE32+" % (where, magic))
    # Subsystem and SizeOfHeaders sit at the same offsets in both forms.
    if optional_size < 70:
        raise ImageError("%s: optional header of %d bytes is too short for a UEFI image" % (where, optional_size))
    subsystem = b.u16(optional + 68, "Subsystem")
    headers_size = b.u32(optional + 60, "SizeOfHeaders")
    table = optional + optional_size
    table_end = table + sections * SECTION_HEADER_SIZE
    if table_end > headers_size or headers_size > len(data):
        raise ImageError("%s: headers of 0x%x bytes (section table to 0x%x) run past the image's 0x%x bytes"
                         % (where, headers_size, table_end, len(data)))
    for i in range(sections):
        at = table + i * SECTION_HEADER_SIZE
        raw_size, raw_at = b.u32(at + 16, "SizeOfRawData"), b.u32(at + 20, "PointerToRawData")
        if raw_size and raw_at + raw_size > len(data):
            raise ImageError("%s: section %d lies at 0x%x..0x%x, past the image's 0x%x bytes"
                             % (where, i, raw_at, raw_at + raw_size, len(data)))
    return ExecutableImage(machine, subsystem)


def read_te(data, where):
    b = Bytes(data, where)
    if bytes(b.take(0, 2, "TE signature")) != b"VZ":
        raise ImageError("%s: not a TE image (no VZ signature)" % where)
    return ExecutableImage(b.u16(2, "Machine"), b.u8(5, "Subsystem"))


def check_driver_image(data, where, subsystems=(SUBSYSTEM_BOOT_SERVICE_DRIVER,), machine=MACHINE_X64):
    """Refuses an image the firmware would not start as what it is packed for:
    another machine, another subsystem, or headers out of bounds."""
    image = read_pe(data, where)
    if image.machine != machine:
        raise ImageError("%s: the image is for %s, not %s" % (where, machine_text(image.machine),
                                                               machine_text(machine)))
    if image.subsystem not in subsystems:
        raise ImageError("%s: the image is %s, not %s" % (where, subsystem_text(image.subsystem),
                                                           " or ".join(subsystem_text(s) for s in subsystems)))
    return image
