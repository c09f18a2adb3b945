#include "devpath/load_file_expansion.h"

EFI_DEVICE_PATH_PROTOCOL *ExpandUriPath(const EFI_DEVICE_PATH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *) {
  // Offering a URI to the Load File devices is not built yet.
  return nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *ExpandLoadFileShortForm(const EFI_DEVICE_PATH_PROTOCOL *) {
  // Matching an option path against the Load File devices is not built yet.
  return nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *RamDiskPathOf(const EFI_DEVICE_PATH_PROTOCOL *) {
  // RAM disks are not published by this driver yet, so no path leads to one.
  return nullptr;
}

VOID DestroyRamDisk(const EFI_DEVICE_PATH_PROTOCOL *) {
  // RAM disk clean-up is not built yet; no RAM disk is ever created.
}
