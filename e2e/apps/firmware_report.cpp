/*
 * Prints firmware state as single report lines, reading it and changing none of it. Boot mode and
 * both forms of the memory type information are found through the system table's configuration
 * tables: one GUID leads to the HOB list, another straight to the published array. Variables come
 * from the runtime services through GetVariableAlloc. Each report looks its data up first, then
 * opens a line, and prints "absent" when the lookup gave null.
 */
#include "e2e/apps/firmware_report.h"

#include "e2e/apps/support.h"
#include "uefi/guids.h"

namespace {
// Far more entries than there are memory types: a table without its
// terminator is not walked past this.
constexpr UINTN kMaxMemoryTypeEntries = 64;
// The terminator's Type is the number of memory types the firmware knows: 15
// before EfiUnacceptedMemoryType, 16 since (this firmware's).
constexpr UINT32 kFirstTerminatorType = 15;
constexpr UINTN kMaxHobs = 4096;

// Leaves the line open: the caller adds the value and must finish with E2eEnd.
VOID Begin(const CHAR8 *Prefix, const CHAR8 *Text) {
  E2eBegin();
  DebugPrint(Prefix);
  DebugPrint(Text);
}

const VOID *FindTable(EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID &Guid) {
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i)
    if (GuidEquals(SystemTable->ConfigurationTable[i].VendorGuid, Guid))
      return SystemTable->ConfigurationTable[i].VendorTable;
  return nullptr;
}

// A null list gives null, so FindTable's result can be passed in unchecked.
const EFI_HOB_GUID_TYPE *FindGuidHob(const UINT8 *Hob, const EFI_GUID &Guid) {
  for (UINTN n = 0; Hob != nullptr && n < kMaxHobs; ++n) {
    const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    // A length shorter than the header, zero above all, would keep the walk from reaching the next
    // HOB.
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER))
      return nullptr;
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      const auto *GuidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob);
      if (GuidEquals(GuidHob->Name, Guid)) return GuidHob;
    }
    Hob += Header->HobLength;
  }
  return nullptr;
}
}  // namespace

const EFI_HOB_GUID_TYPE *FindMemoryTypeHob(EFI_SYSTEM_TABLE *SystemTable) {
  return FindGuidHob(static_cast<const UINT8 *>(FindTable(SystemTable, EFI_HOB_LIST_GUID)),
                     MEMORY_TYPE_INFORMATION_GUID);
}

VOID ReportBootMode(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Prefix) {
  // The HOB list starts with its handoff HOB, so the table pointer is used as that HOB directly.
  const auto *Phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(FindTable(SystemTable, EFI_HOB_LIST_GUID));
  Begin(Prefix, "boot mode ");
  if (Phit == nullptr)
    DebugPrint("absent");
  else
    DebugPrintHex(Phit->BootMode);
  E2eEnd();
}

VOID ReportMemoryTypeHob(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Prefix) {
  const EFI_HOB_GUID_TYPE *Hob = FindMemoryTypeHob(SystemTable);
  Begin(Prefix, "memory-type hob ");
  // HobLength includes header and GUID, and FindGuidHob returns no HOB shorter than those, so the
  // subtraction cannot wrap.
  if (Hob == nullptr)
    DebugPrint("absent");
  else
    DebugPrintBytes(Hob + 1, Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE));
  E2eEnd();
}

VOID ReportMemoryTypeTable(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Prefix) {
  const auto *Entries = static_cast<const UINT32 *>(FindTable(SystemTable, MEMORY_TYPE_INFORMATION_GUID));
  Begin(Prefix, "memory-type table ");
  if (Entries == nullptr) {
    DebugPrint("absent");
  } else {
    // Entries are pairs of UINT32 with Type first, hence the index 2 * Count. The terminator is
    // printed too: found at Count 2, it makes 3 pairs, 24 bytes.
    UINTN Count = 0;
    while (Count < kMaxMemoryTypeEntries && Entries[2 * Count] < kFirstTerminatorType) ++Count;
    if (Count == kMaxMemoryTypeEntries)
      DebugPrint("unterminated");
    else
      DebugPrintBytes(Entries, (Count + 1) * 2 * sizeof(UINT32));
  }
  E2eEnd();
}

VOID ReportVariableWithAttributes(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Prefix, const CHAR8 *Label,
                                  const CHAR16 *Name, const EFI_GUID *Guid) {
  UINTN Size = 0;
  UINT32 Attributes = 0;
  VOID *Value = GetVariableAlloc(SystemTable, Name, Guid, &Size, &Attributes);
  Begin(Prefix, Label);
  if (Value == nullptr) {
    DebugPrint(" absent");
  } else {
    DebugPrint(" ");
    DebugPrintBytes(Value, Size);
    DebugPrint(" attributes 0x");
    // Highest byte first, so the dump reads as a number: attributes 7 become 00000007.
    UINT8 Big[4] = {UINT8(Attributes >> 24), UINT8(Attributes >> 16), UINT8(Attributes >> 8), UINT8(Attributes)};
    DebugPrintBytes(Big, sizeof(Big));
    SystemTable->BootServices->FreePool(Value);
  }
  E2eEnd();
}
