// Where an install points the firmware: the two files in \EFI\RecoveryLaunch\
// on a partition, named in short form (the partition's Hard Drive node and the
// file's path). The short form names the partition by its signature, so the
// options keep working when the disk moves to another port or controller,
// which a full path (PCI and storage nodes) would not survive; every UEFI boot
// manager expands it.
#pragma once

#include "start/device_path_bytes.h"
#include "start/install_options.h"

extern const CHAR16 INSTALLED_DRIVER_FILE[];
extern const CHAR16 INSTALLED_START_FILE[];

struct SHORT_FORM_PATHS {
  UINT8 Driver[MAX_START_PATH_SIZE];
  UINTN DriverSize;
  UINT8 Start[MAX_START_PATH_SIZE];
  UINTN StartSize;
};

INSTALL_PATHS InstallPathsOf(const SHORT_FORM_PATHS &Paths);

// Hard Drive node of Volume's path, a File Path node for File, End Entire.
// EFI_UNSUPPORTED when the volume is not a partition.
EFI_STATUS BuildShortFormPath(const EFI_DEVICE_PATH_PROTOCOL *VolumePath, const CHAR16 *File, UINT8 *Out,
                              UINTN Capacity, UINTN *Size);

// The volume this image came from when it holds both files, else the first
// partition, in the firmware's handle order, that does; only partitions of
// fixed disks count, so an install started from a USB stick that carries the
// files too points at the ESP they were copied to, not at the stick.
// EFI_NOT_FOUND when no such partition holds them.
EFI_STATUS FindInstallPaths(EFI_BOOT_SERVICES *Boot, EFI_HANDLE ImageHandle, SHORT_FORM_PATHS *Out);
