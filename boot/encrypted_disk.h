// Whether a boot option lies on a fixed disk that holds a BitLocker volume.
#pragma once

#include "loadopt/load_option.h"

// The size of the sectors tested. Each read is one block of the media, or
// this size when the blocks are smaller; only its first bytes are tested.
constexpr UINTN BOOT_SECTOR_SIZE = 512;

// TRUE when a fixed (not removable) disk whose path leads to the option's path
// holds a BitLocker volume header in its first sector or in the first sector
// of one of its four MBR partition entries.
BOOLEAN IsOptionOnEncryptedDisk(const BOOT_LOAD_OPTION *Option);

// TRUE when every PCI node of DiskPath has its device and function, in order,
// in OptionPath, and DiskPath lies within OptionPath. Both are only read.
BOOLEAN MatchDiskPath(const EFI_DEVICE_PATH_PROTOCOL *DiskPath, const EFI_DEVICE_PATH_PROTOCOL *OptionPath);

// TRUE when the nodes of Inner appear, in a row, among the nodes of Outer
// (each counted up to its first end node). An Inner without nodes lies within
// any Outer that has one. Malformed paths contain nothing.
BOOLEAN DevicePathContains(const EFI_DEVICE_PATH_PROTOCOL *Inner, const EFI_DEVICE_PATH_PROTOCOL *Outer);

// Sector is BOOT_SECTOR_SIZE bytes: TRUE for a BitLocker volume header, a
// boot sector with the OEM name "-FVE-FS-" and the FAT geometry fields that
// BitLocker leaves zero.
BOOLEAN IsBitLockerBootSector(const VOID *Sector);
