// Connecting the USB host controllers before an encrypted-disk boot, so that
// the USB devices behind them (keyboards, key drives) are there for it.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

// The platform's RTC CMOS register whose bit 0 allows the connect.
constexpr UINT8 USB_CONNECT_CMOS_REGISTER = 0x41;
constexpr UINT8 USB_CONNECT_CMOS_ENABLE = 0x01;

// FALSE when the platform marks the connect as unwanted (the skip marker, the
// CMOS bit clear, or a setting other than USB_CONNECT_SETTING_CONNECT); a
// platform without the setting service, or whose setting cannot be read,
// wants it.
BOOLEAN IsUsbConnectNeeded();

// Connects every USB host controller among the PCI functions, recursively.
// EFI_SUCCESS only when every PCI function's class could be read and every USB
// host controller connected; otherwise the last failure.
EFI_STATUS ConnectUsbHostsRecursively();
