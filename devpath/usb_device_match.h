// Whether a USB device is the one a USB Class or USB WWID node describes. The
// device's descriptors and strings are read as outside input.
#pragma once

#include "uefi/protocols/device_path.h"
#include "uefi/protocols/usb_io.h"

// Vendor, product and class triple, each possibly a wildcard; a composite
// device (class 0) is matched on the triple of its interface. FALSE for any
// other kind of node.
BOOLEAN UsbClassMatches(EFI_USB_IO_PROTOCOL *UsbIo, const EFI_DEVICE_PATH_PROTOCOL *Node);

// Vendor, product and interface number equal, and the device's serial number
// string ending with the node's in one of the device's languages. FALSE for
// any other kind of node.
BOOLEAN UsbWwidMatches(EFI_USB_IO_PROTOCOL *UsbIo, const EFI_DEVICE_PATH_PROTOCOL *Node);
