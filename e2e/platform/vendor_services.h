// The platform's vendor protocols, each telling the debug console what it was
// called with:
//   prompt-policy QueryPromptSuppressed -> <0|1>
//   dialog title <text>|null, dialog line <i> <text>, dialog line count <n>,
//   dialog slot after lines null|set, dialog key <i> scan 0x.. char 0x..,
//   dialog options <flag6> <pointer7 null|set> <value8 0|…|null> <flag9>,
//   then "dialog shown", and with a key wait "dialog waiting for key" and
//   "dialog closed by key 0x<char>" or "dialog key wait timed out"
//   caller-scope EnterScope|LeaveScope <guid>
//   platform-mode ReadMode -> <n>, platform-mode WriteMode <n>
//   usb-connect-setting GetSetting preset <n> -> <value>
//   volume-label-filter IsLabelExcluded <label> -> 0
// Texts are printed as UTF-8. The dialog also draws itself on the console.
#pragma once

#include "uefi/tables.h"

// Installs them on one new handle; the USB connect skip marker and the USB
// connect setting only when the configuration asks for them.
EFI_STATUS InstallVendorServices(EFI_BOOT_SERVICES *BootServices);
