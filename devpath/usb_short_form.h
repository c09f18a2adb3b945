// Expansion of option paths that name a USB device by class or serial number.
#pragma once

#include "uefi/protocols/device_path.h"
#include "uefi/status.h"

// UsbNode is the first USB Class or USB WWID node of OptionPath. The next full
// path after Previous on a matching USB device, or NULL.
EFI_DEVICE_PATH_PROTOCOL *ExpandUsbShortForm(const EFI_DEVICE_PATH_PROTOCOL *OptionPath,
                                             const EFI_DEVICE_PATH_PROTOCOL *Previous,
                                             const EFI_DEVICE_PATH_PROTOCOL *UsbNode);

// Connects the PCI USB host controllers toward UsbNode and what follows it;
// within one image search each only once (it then counts as connected).
// EFI_SUCCESS when one was connected, EFI_NOT_FOUND when none was,
// EFI_INVALID_PARAMETER for a node that is not a USB Class or WWID node.
EFI_STATUS ConnectUsbHostControllers(const EFI_DEVICE_PATH_PROTOCOL *UsbNode);
