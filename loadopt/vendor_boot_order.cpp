#include "loadopt/vendor_boot_order.h"

#include "core/memory.h"

const CHAR16 VENDOR_BOOT_ORDER_NAME[] = u"Velnor_UefiBootOrder";
const CHAR16 VENDOR_BOOT_OPTIONS_NAME[] = u"Velnor_BootOptions";

UINTN VendorBootOrderEntryCount(const UINT8 *Record, UINTN Size) {
  if (Record == nullptr || Size < VENDOR_BOOT_ORDER_COUNT_OFFSET + 2) return 0;
  UINTN Count = ReadLe16(Record + VENDOR_BOOT_ORDER_COUNT_OFFSET);
  if (Count > VENDOR_BOOT_ORDER_MAX_ENTRIES) Count = VENDOR_BOOT_ORDER_MAX_ENTRIES;
  // The enable flags come last: an entry is whole once its flag was read.
  const UINTN Whole = Size > VENDOR_BOOT_ORDER_ENABLE_FLAGS_OFFSET ? Size - VENDOR_BOOT_ORDER_ENABLE_FLAGS_OFFSET : 0;
  return Count < Whole ? Count : Whole;
}
