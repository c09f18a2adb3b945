// USB_CONNECT_SETTING_PROTOCOL: the platform setting that asks for the USB host
// controllers to be connected before a boot.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

constexpr EFI_GUID USB_CONNECT_SETTING_PROTOCOL_GUID = MakeGuid("EAF1359E-6C1E-4D1D-AA77-796DDC8827D9");

// Value of *Setting that asks for the connect.
constexpr UINT32 USB_CONNECT_SETTING_CONNECT = 1;

// Takes no interface pointer.
typedef EFI_STATUS(EFIAPI *USB_CONNECT_SETTING_GET_SETTING)(UINT32 *Setting);

struct USB_CONNECT_SETTING_PROTOCOL {
  USB_CONNECT_SETTING_GET_SETTING GetSetting;
};
static_assert(offsetof(USB_CONNECT_SETTING_PROTOCOL, GetSetting) == 0);
