// Expansion of option paths served by Load File devices (network boot, URI),
// which hand over a boot image or a file system image published as a RAM
// disk (devpath/ram_disk.h).
#pragma once

#include "devpath/ram_disk.h"
#include "uefi/protocols/device_path.h"

// OptionPath starts with a URI node: the next full path after Previous that a
// Load File device answers with, or NULL.
EFI_DEVICE_PATH_PROTOCOL *ExpandUriPath(const EFI_DEVICE_PATH_PROTOCOL *OptionPath,
                                        const EFI_DEVICE_PATH_PROTOCOL *Previous);

// The one full path for an option path no other rule recognised, matched
// against the Load File devices' paths; NULL when none matches.
EFI_DEVICE_PATH_PROTOCOL *ExpandLoadFileShortForm(const EFI_DEVICE_PATH_PROTOCOL *OptionPath);

// Asks one Load File device about FilePath: the device's own path when it
// serves the image itself, the default boot file on the RAM disk it makes of
// a file system image, or NULL.
EFI_DEVICE_PATH_PROTOCOL *ExpandViaLoadFile(EFI_HANDLE LoadFileHandle, const EFI_DEVICE_PATH_PROTOCOL *FilePath);
