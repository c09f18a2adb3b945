// GUIDs of the platform vendor and of this driver that name no protocol.
#pragma once

#include "uefi/base.h"

// Namespace of "F11ColdReset" and of the vendor boot-order variables
// "Velnor_UefiBootOrder" and "Velnor_BootOptions".
constexpr EFI_GUID VENDOR_VARIABLE_GUID = MakeGuid("FB3B9ECE-4ABA-4933-B49D-B4D67D892351");

// Namespace of the platform's "FactoryConfigFlags" variable.
constexpr EFI_GUID FACTORY_CONFIG_FLAGS_GUID = MakeGuid("20AB3EB1-3C8F-4A4C-B87E-372426066D97");

// Token space of the platform values read through EFI_PCD_PROTOCOL.
constexpr EFI_GUID PLATFORM_TOKEN_SPACE_GUID = MakeGuid("63826333-E603-4B1C-9EFA-081867C7E017");

// Names this driver as the caller of its status codes and to the platform's
// caller scope service; the namespace of RecoveryStart.efi's install record.
constexpr EFI_GUID DRIVER_CALLER_ID = MakeGuid("B7D2397D-65BA-459C-A592-F1496B217177");

// The HII package list of the driver's message strings.
constexpr EFI_GUID MESSAGE_PACKAGE_LIST_GUID = MakeGuid("93B73455-2217-4882-AD32-C807F51AE362");
