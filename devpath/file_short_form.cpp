#include "devpath/file_short_form.h"

EFI_DEVICE_PATH_PROTOCOL *ExpandFileShortForm(const EFI_DEVICE_PATH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *) {
  // The search of every volume for a bare file path is not built yet.
  return nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *ExpandDefaultBootFile(const EFI_DEVICE_PATH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *) {
  // The default boot file search on a whole device is not built yet.
  return nullptr;
}
