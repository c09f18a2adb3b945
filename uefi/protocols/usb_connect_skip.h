// USB_CONNECT_SKIP_PROTOCOL: a marker. Its presence alone tells the driver not
// to connect the USB host controllers; its interface is never used.
#pragma once

#include "uefi/base.h"

constexpr EFI_GUID USB_CONNECT_SKIP_PROTOCOL_GUID = MakeGuid("43B3C11F-2B67-4261-AE45-7B81D2310067");
