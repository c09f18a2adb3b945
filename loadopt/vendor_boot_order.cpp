#include "loadopt/vendor_boot_order.h"

#include "core/memory.h"
#include "core/services.h"
#include "core/vendor_guids.h"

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

VOID RemoveFromVendorBootOrder(UINT16 OptionNumber) {
  UINT8 Record[VENDOR_BOOT_ORDER_SIZE];
  UINTN Size = sizeof Record;
  if (EFI_ERROR(RuntimeServices->GetVariable(VENDOR_BOOT_ORDER_NAME, &VENDOR_VARIABLE_GUID, nullptr, &Size, Record)))
    return;
  // The record is rewritten whole: one that is short or claims more entries
  // than the layout holds is not understood well enough to rewrite.
  if (Size != VENDOR_BOOT_ORDER_SIZE) return;
  const UINTN Count = ReadLe16(Record + VENDOR_BOOT_ORDER_COUNT_OFFSET);
  if (Count > VENDOR_BOOT_ORDER_MAX_ENTRIES) return;

  UINT8 *Positions = Record + VENDOR_BOOT_ORDER_POSITIONS_OFFSET;
  UINT8 *Numbers = Record + VENDOR_BOOT_ORDER_OPTION_NUMBERS_OFFSET;
  UINT8 *Flags = Record + VENDOR_BOOT_ORDER_ENABLE_FLAGS_OFFSET;
  UINTN k = 0;
  while (k < Count && ReadLe16(Numbers + 2 * k) != OptionNumber) ++k;
  if (k == Count) return;

  // The last entry's number and flag stay behind past the new Count.
  MemCopy(Numbers + 2 * k, Numbers + 2 * (k + 1), 2 * (Count - 1 - k));
  MemCopy(Flags + k, Flags + k + 1, Count - 1 - k);
  UINTN p = 0;
  while (p + 1 < Count && Positions[p] != k + 1) ++p;
  for (; p + 1 < Count; ++p) Positions[p] = Positions[p + 1];
  Positions[Count - 1] = 0;
  const UINTN NewCount = Count - 1;
  WriteLe16(Record + VENDOR_BOOT_ORDER_COUNT_OFFSET, UINT16(NewCount));
  // The entries after k moved down one place; their positions follow them.
  for (UINTN i = 0; i < NewCount; ++i)
    if (Positions[i] > k) --Positions[i];

  RuntimeServices->SetVariable(VENDOR_BOOT_ORDER_NAME, &VENDOR_VARIABLE_GUID, VENDOR_BOOT_ORDER_ATTRIBUTES,
                               sizeof Record, Record);
}
