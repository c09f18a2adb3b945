// Reports every reset request but power-off before passing it on to the
// firmware:
//   platform ResetSystem <cold|warm|platform-specific>
//   at reset MemoryTypeInformation <hex> attributes 0x<8 hex>|absent
// Nothing else shows what a reset left behind. The firmware's own boot manager
// rewrites "MemoryTypeInformation" at every start before the launcher runs,
// and QEMU restarts the machine the same way whatever the reset type.
#pragma once

#include "uefi/tables.h"

EFI_STATUS WatchResets();
