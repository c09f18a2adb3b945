// A Load File device such as a network boot device that downloads a disk
// image: a new handle with a vendor device path (LOAD_FILE_DEVICE_PATH_GUID)
// and EFI_LOAD_FILE_PROTOCOL, serving the FAT image "\RL-E2E\ramdisk.img" of
// the platform's own volume. Asked without a buffer it answers
// EFI_WARN_FILE_SYSTEM with the image's size; given a large enough buffer it
// copies the image there, registers the buffer with the firmware's RAM disk
// service under its own device path, and answers EFI_WARN_FILE_SYSTEM again.
// The addresses of the buffers it filled, in order (at most
// LOAD_FILE_MAX_BUFFERS), are kept in the volatile variable
// LOAD_FILE_BUFFER_VARIABLE (E2E_VARIABLE_GUID, 8 bytes each), so a test app
// can see what became of that memory. Lines:
//   load-file device installed <device path hex>
//   load-file buffer memory type <n>|not in map   (when it fills a buffer)
//   load-file LoadFile boot-policy <0|1> file path <hex> size <n> buffer null|set -> 0x<status>
//   load-file RAM disk registered <device path hex> | load-file RAM disk not registered 0x<status>
#pragma once

#include "uefi/tables.h"

constexpr EFI_GUID LOAD_FILE_DEVICE_PATH_GUID = MakeGuid("C0E2E7E5-4C52-4E2E-9A11-5A6E2E7E5702");
constexpr CHAR16 LOAD_FILE_BUFFER_VARIABLE[] = u"RL-E2E-LoadFileBuffers";
constexpr UINTN LOAD_FILE_MAX_BUFFERS = 8;

// Reads the image from Volume and installs the device.
EFI_STATUS InstallLoadFileDevice(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Volume);
