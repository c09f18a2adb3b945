// RAM disks that Load File devices publish over pages this driver allocated
// for a file system image: finding the one under a device, naming it from a
// full path, and withdrawing it with its memory.
#pragma once

#include "uefi/protocols/device_path.h"
#include "uefi/protocols/load_file.h"
#include "uefi/protocols/ram_disk.h"
#include "uefi/tables.h"

// Located on first use and kept for the life of the driver.
extern EFI_RAM_DISK_PROTOCOL *RamDiskProtocol;
// Forgets it, as a fresh load holds it.
VOID ResetRamDiskState();

// The first RAM disk registered under LoadFileHandle (its Block I/O handle
// in *RamDiskHandle, NULL when there is none) and the default boot file on
// it, or NULL.
EFI_DEVICE_PATH_PROTOCOL *FindRamDiskBootPath(EFI_HANDLE LoadFileHandle, EFI_HANDLE *RamDiskHandle);

// LoadFile answered EFI_WARN_FILE_SYSTEM with Size: new pages receive the
// image from a second call and the device publishes them as a RAM disk under
// itself. The result is FindRamDiskBootPath's: the default boot file on the
// first RAM disk under the device, normally the one just made. Pages the
// result does not stand on are given back.
EFI_DEVICE_PATH_PROTOCOL *LoadRamDiskImage(EFI_HANDLE LoadFileHandle, EFI_LOAD_FILE_PROTOCOL *LoadFile,
                                           EFI_DEVICE_PATH_PROTOCOL *FilePath, UINTN Size);

// A new path covering FullPath up to and including its RAM Disk node when
// FullPath leads through a Load File device to one; NULL otherwise.
EFI_DEVICE_PATH_PROTOCOL *RamDiskPathOf(const EFI_DEVICE_PATH_PROTOCOL *FullPath);

// RamDiskPathOf without a copy, for a path the caller owns and no longer
// needs whole: cuts FullPath back in place to its part up to and including
// the RAM Disk node. FALSE, with FullPath unchanged, when it does not lead to
// a RAM disk.
BOOLEAN CutToRamDiskPath(EFI_DEVICE_PATH_PROTOCOL *FullPath);

// Unregisters the RAM disk RamDiskPath names and frees its pages. Memory is
// given back only when a RAM disk of exactly that path was registered.
VOID DestroyRamDisk(const EFI_DEVICE_PATH_PROTOCOL *RamDiskPath);
