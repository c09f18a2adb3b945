#include "boot/memory_type_information.h"

#include "boot/status_codes.h"
#include "core/debug_log.h"
#include "core/memory.h"
#include "core/platform_config.h"
#include "core/pool.h"
#include "core/services.h"
#include "core/variable.h"
#include "core/vendor_guids.h"
#include "uefi/guids.h"
#include "uefi/hob.h"

namespace {

constexpr UINT32 MEMORY_TYPE_INFORMATION_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINTN ENTRY_SIZE = sizeof(MEMORY_TYPE_ENTRY);
constexpr UINTN PAGES_OFFSET = offsetof(MEMORY_TYPE_ENTRY, NumberOfPages);
// Counts from here up are never stored: the platform cannot set aside that
// much for one type.
constexpr UINT64 MEMORY_TYPE_PAGES_LIMIT = 0xFF00;
// A count the platform keeps for a type is never below this, unless it is 0.
constexpr UINT64 MEMORY_TYPE_MIN_PAGES = 4;
// The configuration table carries no size, only its end entry. A well-formed
// one lists each type below the end value at most once, so the walk never
// needs to go further than this many entries.
constexpr UINTN CONFIGURATION_TABLE_MAX_ENTRIES = MEMORY_TYPE_INFORMATION_END + 1;

// The boot mode from the PHIT, the first HOB of the list. FALSE without a HOB
// list, or when the first HOB is not a PHIT long enough to hold the mode.
BOOLEAN ReadBootMode(EFI_BOOT_MODE *BootMode) {
  const UINT8 *Phit = static_cast<const UINT8 *>(FindHobList());
  if (Phit == nullptr) return FALSE;
  constexpr UINTN ModeOffset = offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode);
  if (ReadLe16(Phit + offsetof(EFI_HOB_GENERIC_HEADER, HobType)) != EFI_HOB_TYPE_HANDOFF ||
      ReadLe16(Phit + offsetof(EFI_HOB_GENERIC_HEADER, HobLength)) < ModeOffset + sizeof(EFI_BOOT_MODE))
    return FALSE;
  *BootMode = ReadLe32(Phit + ModeOffset);
  return TRUE;
}

// The first entry of the configuration table with this type, or NULL.
const UINT8 *FindTableEntry(const UINT8 *Table, UINT32 Type) {
  for (UINTN i = 0; i < CONFIGURATION_TABLE_MAX_ENTRIES; ++i) {
    const UINT8 *Entry = Table + i * ENTRY_SIZE;
    const UINT32 EntryType = ReadLe32(Entry);
    if (EntryType >= MEMORY_TYPE_INFORMATION_END) return nullptr;
    if (EntryType == Type) return Entry;
  }
  return nullptr;
}

// TRUE when the stored variable already holds exactly these counts. The
// platform then started from other counts than the ones it was given, so
// neither a rewrite nor a reset would bring anything but another reset.
BOOLEAN StoredCountsEqual(const UINT8 *Counts, UINTN Size) {
  PoolPtr<UINT8> Stored;
  UINTN StoredSize = 0;
  if (ReadVariableAlloc(MEMORY_TYPE_INFORMATION_NAME, &MEMORY_TYPE_INFORMATION_GUID,
                        reinterpret_cast<VOID **>(Stored.OutPtr()), &StoredSize) != EFI_SUCCESS)
    return FALSE;
  return StoredSize == Size && MemCompare(Stored.Get(), Counts, Size) == 0;
}

// Worked in 64 bits so that no count a table can state wraps around into a
// small one that would then be stored.
UINT64 NextPageCount(UINT64 Used, UINT64 Had, BOOLEAN DefaultSettings) {
  UINT64 Next = Had;
  if (Used + (Used >> 1) < Had) {
    // Less than two thirds used: shrink only when the platform starts from
    // its defaults anyway.
    if (DefaultSettings) Next = Used + (Used >> 2);
  } else if (Used > Had) {
    Next = Used + (Used >> 2);
  }
  if (Next != 0 && Next < MEMORY_TYPE_MIN_PAGES) Next = MEMORY_TYPE_MIN_PAGES;
  return Next;
}

// Walks the counts of Previous (Size bytes) against the pages this boot used
// and writes each new count into Adjusted (a copy of Previous) when one is
// given; without it, only tells. TRUE when a count changes.
BOOLEAN AdjustPageCounts(const UINT8 *Previous, UINTN Size, const UINT8 *Current, BOOLEAN DefaultSettings,
                         UINT8 *Adjusted) {
  BOOLEAN Changed = FALSE;
  for (UINTN At = 0; Size - At >= ENTRY_SIZE; At += ENTRY_SIZE) {
    const UINT8 *Entry = Previous + At;
    const UINT32 Type = ReadLe32(Entry);
    if (Type >= MEMORY_TYPE_INFORMATION_END) break;
    const UINT8 *Used = FindTableEntry(Current, Type);
    if (Used == nullptr) continue;
    const UINT32 Had = ReadLe32(Entry + PAGES_OFFSET);
    const UINT64 Next = NextPageCount(ReadLe32(Used + PAGES_OFFSET), Had, DefaultSettings);
    if (Next != Had && Next < MEMORY_TYPE_PAGES_LIMIT) {
      if (Adjusted == nullptr) return TRUE;
      WriteLe32(Adjusted + At + PAGES_OFFSET, UINT32(Next));
      Changed = TRUE;
    }
  }
  return Changed;
}

}  // namespace

VOID UpdateMemoryTypeInformation(BOOLEAN IsBootCategory) {
  // Without a boot mode there is no HOB to compare with either: nothing is
  // read or written.
  EFI_BOOT_MODE BootMode;
  if (!ReadBootMode(&BootMode) || BootMode == BOOT_IN_RECOVERY_MODE) {
    RL_LOG("memory type information: no boot mode, or a recovery boot; skipped");
    return;
  }
  const BOOLEAN DefaultSettings = BootMode == BOOT_WITH_DEFAULT_SETTINGS;

  // Starting from defaults, whatever is stored counts as absent.
  BOOLEAN VariableExists = FALSE;
  if (!DefaultSettings) {
    UINTN DataSize = 0;
    VariableExists = RuntimeServices->GetVariable(MEMORY_TYPE_INFORMATION_NAME, &MEMORY_TYPE_INFORMATION_GUID, nullptr,
                                                  &DataSize, nullptr) == EFI_BUFFER_TOO_SMALL;
  }

  VOID *Current = nullptr;
  const UINT8 *Hob = nullptr;
  if (FindConfigurationTable(&MEMORY_TYPE_INFORMATION_GUID, &Current) == EFI_SUCCESS && Current != nullptr)
    Hob = static_cast<const UINT8 *>(FindGuidHob(&MEMORY_TYPE_INFORMATION_GUID));
  if (Hob == nullptr) {
    RL_LOG("memory type information: no table of this start's use or no HOB; skipped");
    return;
  }
  // FindGuidHob only returns HOBs that hold their whole header. Data too
  // short for one entry is no array: writing it would store (or, at size 0,
  // delete) a variable the platform cannot use.
  const UINT16 Size = UINT16(ReadLe16(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength)) - sizeof(EFI_HOB_GUID_TYPE));
  if (Size < ENTRY_SIZE) {
    RL_LOG("memory type information: the HOB holds no entry; skipped");
    return;
  }
  const UINT8 *HobData = Hob + sizeof(EFI_HOB_GUID_TYPE);
  const UINT8 *Used = static_cast<const UINT8 *>(Current);

  // When no count changes and the variable is stored, nothing is written:
  // the HOB is only read then, and the working copy is made for a write.
  if (VariableExists && !AdjustPageCounts(HobData, Size, Used, DefaultSettings, nullptr)) {
    RL_LOG("memory type information: page counts unchanged, nothing written");
    return;
  }
  PoolPtr<UINT8> Previous(static_cast<UINT8 *>(PoolAllocCopy(Size, HobData)));
  if (!Previous) return;
  AdjustPageCounts(HobData, Size, Used, DefaultSettings, Previous.Get());
  if (VariableExists && StoredCountsEqual(Previous.Get(), Size)) {
    RL_LOG("memory type information: page counts as stored, nothing written");
    return;
  }
  const EFI_STATUS Written = SetVariableAndReport(MEMORY_TYPE_INFORMATION_NAME, &MEMORY_TYPE_INFORMATION_GUID,
                                                  MEMORY_TYPE_INFORMATION_ATTRIBUTES, Size, Previous.Get());
  if (EFI_ERROR(Written)) {
    RL_LOG("memory type information: page counts not written: ", LogStatus(Written));
    return;
  }
  RL_LOG("memory type information: page counts written, ", VariableExists ? "changed" : "first stored");

  // Only a change to counts that were already stored is worth restarting for
  // at once; a first write, or one made from defaults, waits for the next start.
  if (VariableExists && IsBootCategory && PcdGetBool(PLATFORM_SETTING::MEMORY_TYPE_RESET_ENABLE) &&
      PiPcdGetBool(PLATFORM_SETTING::MEMORY_TYPE_RESET_PERMIT)) {
    RL_LOG("memory type information: cold reset for the changed counts");
    RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
}
