// Expansion of option paths served by Load File devices (network boot, URI),
// and the clean-up of the RAM disks such a device may publish.
#pragma once

#include "uefi/protocols/device_path.h"

// OptionPath starts with a URI node: the next full path after Previous that a
// Load File device answers with, or NULL.
EFI_DEVICE_PATH_PROTOCOL *ExpandUriPath(const EFI_DEVICE_PATH_PROTOCOL *OptionPath,
                                        const EFI_DEVICE_PATH_PROTOCOL *Previous);

// The one full path for an option path no other rule recognised, matched
// against the Load File devices' paths; NULL when none matches.
EFI_DEVICE_PATH_PROTOCOL *ExpandLoadFileShortForm(const EFI_DEVICE_PATH_PROTOCOL *OptionPath);

// A new path covering FullPath up to and including its RAM Disk node when
// FullPath leads through a Load File device to one; NULL otherwise.
EFI_DEVICE_PATH_PROTOCOL *RamDiskPathOf(const EFI_DEVICE_PATH_PROTOCOL *FullPath);

// Unregisters the RAM disk RamDiskPath names and frees its pages.
VOID DestroyRamDisk(const EFI_DEVICE_PATH_PROTOCOL *RamDiskPath);
