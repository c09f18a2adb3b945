// The platform's configuration values as the driver reads them: the stock
// firmware's PCD protocols keep token numbers of their own, so the driver's
// tokens are answered here and only every other token reaches the firmware.
#pragma once

#include "uefi/tables.h"

// Reinstalls the firmware's TOKEN_PCD_PROTOCOL and EFI_PCD_PROTOCOL interfaces
// with copies whose Get32/GetBool/SetBool (token PCD) and GetBool (PI) answer
// the driver's tokens from the configuration. Each call on one of those tokens
// prints "pcd <member> <token> -> <value>" or "pcd SetBool <token> <value>",
// Get32 only at the first read of a token. A firmware without one of these
// protocols (U-Boot) gets ours, installed on a new handle, which answers
// every other token as unset; "platform <token|PI> PCD installed" says so.
EFI_STATUS InterceptPcdProtocols(EFI_BOOT_SERVICES *BootServices);

// Instead of answering: reinstalls both interfaces with copies that print
// every Get32/GetBool/SetBool (and PI GetBool) call as "pcd call <member>
// <token> -> <answer>" and pass it to the firmware's own member, so a
// scenario sees every PCD call the driver makes on the firmware as it is.
// First prints what the firmware answers at 631 and 632 ("pcd firmware Get32
// <token> -> <value>"), then "platform PCD traced".
EFI_STATUS TracePcdProtocols(EFI_BOOT_SERVICES *BootServices);
