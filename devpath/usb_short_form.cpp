#include "devpath/usb_short_form.h"

#include "uefi/status.h"

EFI_DEVICE_PATH_PROTOCOL *ExpandUsbShortForm(const EFI_DEVICE_PATH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *,
                                             const EFI_DEVICE_PATH_PROTOCOL *) {
  // USB device matching is not built yet: no device is offered.
  return nullptr;
}

EFI_STATUS ConnectUsbHostControllers(const EFI_DEVICE_PATH_PROTOCOL *) {
  // Connecting the USB host controllers is not built yet: none was connected.
  return EFI_NOT_FOUND;
}
