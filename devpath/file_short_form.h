// Expansion of a bare file path over every volume, and of a whole-device
// option to the default boot file.
#pragma once

#include "uefi/protocols/device_path.h"

// What a whole-device option boots: the removable-media boot file of x64.
constexpr CHAR16 DEFAULT_BOOT_FILE[] = u"\\EFI\\BOOT\\BOOTX64.EFI";

// OptionPath starts with a File Path node: the next full path after Previous
// with the file on one of the volumes, removable media first, or NULL.
EFI_DEVICE_PATH_PROTOCOL *ExpandFileShortForm(const EFI_DEVICE_PATH_PROTOCOL *OptionPath,
                                              const EFI_DEVICE_PATH_PROTOCOL *Previous);

// DevicePath is exactly a file system's or block device's path: the next full
// path after Previous naming the default boot file on a volume of it, or NULL.
EFI_DEVICE_PATH_PROTOCOL *ExpandDefaultBootFile(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                const EFI_DEVICE_PATH_PROTOCOL *Previous);
