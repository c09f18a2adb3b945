// What the firmware's memory map says about one address.
#pragma once

#include "uefi/tables.h"

// The memory type of the map entry holding Address into *Type; FALSE when no
// entry holds it or the map cannot be read.
BOOLEAN MemoryTypeAt(EFI_BOOT_SERVICES *BootServices, EFI_PHYSICAL_ADDRESS Address, UINT32 *Type);
