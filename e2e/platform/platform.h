// Module-wide state of the test platform: what the scenario asked for and the
// firmware tables, set once by the entry point before anything is installed.
#pragma once

#include "e2e/platform/config.h"
#include "uefi/protocols/device_path.h"

extern PlatformConfig Config;
extern EFI_SYSTEM_TABLE *Firmware;

// The path of a device of the test platform's own: one vendor-defined
// hardware node naming it by a GUID, then End Entire.
struct VENDOR_DEVICE_PATH {
  UINT8 Vendor[20];
  UINT8 End[4];
};

inline VOID BuildVendorDevicePath(VENDOR_DEVICE_PATH &Path, const EFI_GUID &Guid) {
  Path.Vendor[0] = HARDWARE_DEVICE_PATH;
  Path.Vendor[1] = 0x04;  // vendor-defined
  Path.Vendor[2] = sizeof(Path.Vendor);
  Path.Vendor[3] = 0;
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Guid);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) Path.Vendor[4 + i] = Bytes[i];
  Path.End[0] = END_DEVICE_PATH_TYPE;
  Path.End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Path.End[2] = sizeof(Path.End);
  Path.End[3] = 0;
}
