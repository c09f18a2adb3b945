// "Velnor_UefiBootOrder" and "Velnor_BootOptions": the platform's boot-order
// record with a per-entry enable switch, and its block of boot switches. Both
// belong to the platform; the driver reads them and takes entries out of the
// first when it deletes a Boot#### option.
#pragma once

#include "uefi/base.h"

// Packed little-endian layout, no alignment (OptionNumbers starts at an odd
// offset), so the fields are reached by offset.
constexpr UINTN VENDOR_BOOT_ORDER_SIZE = 104;
constexpr UINTN VENDOR_BOOT_ORDER_MAX_ENTRIES = 25;
constexpr UINTN VENDOR_BOOT_ORDER_COUNT_OFFSET = 0;
constexpr UINTN VENDOR_BOOT_ORDER_POSITIONS_OFFSET = 2;        // UINT8 each, 1-based index, 0 past Count
constexpr UINTN VENDOR_BOOT_ORDER_OPTION_NUMBERS_OFFSET = 27;  // UINT16 each
constexpr UINTN VENDOR_BOOT_ORDER_ENABLE_FLAGS_OFFSET = 79;    // UINT8 each, 0 = may not boot

constexpr UINTN VENDOR_BOOT_OPTIONS_KIND_ONE_BOOT_ENABLED_OFFSET = 4;
constexpr UINTN VENDOR_BOOT_OPTIONS_USB_BOOT_ENABLED_OFFSET = 5;

constexpr UINT32 VENDOR_BOOT_ORDER_ATTRIBUTES = 0x7;  // NV + BS + RT

extern const CHAR16 VENDOR_BOOT_ORDER_NAME[];    // "Velnor_UefiBootOrder"
extern const CHAR16 VENDOR_BOOT_OPTIONS_NAME[];  // "Velnor_BootOptions"

// The entries of a record that lie within its Size bytes: Count, limited to
// the 25 the layout holds and to the entries whose option number and enable
// flag were both read.
UINTN VendorBootOrderEntryCount(const UINT8 *Record, UINTN Size);
