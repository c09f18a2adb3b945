// Turns a load option's device path, full or short form, into full device
// paths one at a time, so the image search can try each in turn.
#pragma once

#include "uefi/protocols/device_path.h"
#include "uefi/tables.h"

// The next full path for OptionPath after Previous (NULL: the first one), or
// NULL when there is none. Previous is borrowed; the result is the caller's.
EFI_DEVICE_PATH_PROTOCOL *NextFullBootPath(const EFI_DEVICE_PATH_PROTOCOL *OptionPath,
                                           const EFI_DEVICE_PATH_PROTOCOL *Previous);

// The kinds of option path, each with its own expansion.
enum BOOT_PATH_KIND : UINT8 {
  BOOT_PATH_MALFORMED,      // not a well-formed device path: nothing to offer
  BOOT_PATH_WHOLE_DEVICE,   // exactly a volume's or a block device's path
  BOOT_PATH_PARTITION,      // a Hard Drive node first
  BOOT_PATH_FILE_NAME,      // a File Path node first
  BOOT_PATH_URI,            // a URI node first
  BOOT_PATH_USB,            // a USB Class or WWID node, no USB device on the path
  BOOT_PATH_FIRMWARE_FILE,  // a firmware volume's path, or Memory Mapped + Firmware File
  BOOT_PATH_VOLUME_FILE,    // starts at a volume and names a file on it
  BOOT_PATH_LOAD_FILE,      // anything else: left to the Load File devices
};

// The kind of OptionPath as the platform stands now; for BOOT_PATH_USB,
// *UsbNode receives the first USB Class or WWID node.
BOOT_PATH_KIND ClassifyBootPath(const EFI_DEVICE_PATH_PROTOCOL *OptionPath, const EFI_DEVICE_PATH_PROTOCOL **UsbNode);

// The one full path for a firmware-file option: the path itself when it
// already starts at a firmware volume, else the file on the first volume
// (this driver's own first) under which it can be placed. NULL when none.
EFI_DEVICE_PATH_PROTOCOL *ExpandFirmwareFilePath(const EFI_DEVICE_PATH_PROTOCOL *Path);

