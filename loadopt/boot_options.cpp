#include "loadopt/boot_options.h"

#include "core/memory.h"
#include "core/pool.h"
#include "core/services.h"
#include "core/variable.h"
#include "core/vendor_guids.h"
#include "devpath/device_path.h"
#include "loadopt/load_option_variable.h"
#include "loadopt/vendor_boot_order.h"
#include "uefi/guids.h"

namespace {

constexpr CHAR16 BOOT_ORDER_NAME[] = u"BootOrder";
constexpr CHAR16 BOOT_NEXT_NAME[] = u"BootNext";
constexpr CHAR16 EMPTY_STRING[] = u"";
constexpr UINT32 BOOT_ORDER_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINTN OPTION_NUMBERS = 0x10000;

// A whole global variable, or nothing. EFI_NOT_FOUND is the one answer that
// means the variable is absent; any other failure is passed on.
struct VariableBytes {
  PoolPtr<UINT8> Data;
  UINTN Size = 0;

  EFI_STATUS Read(const CHAR16 *Name) {
    const EFI_STATUS Status =
        ReadVariableAlloc(Name, &EFI_GLOBAL_VARIABLE, reinterpret_cast<VOID **>(Data.OutPtr()), &Size);
    if (EFI_ERROR(Status) || !Data) Size = 0;
    return Status;
  }
  UINTN Entries() const { return Size / sizeof(UINT16); }
  UINT16 Entry(UINTN i) const { return ReadLe16(Data.Get() + sizeof(UINT16) * i); }
};

// Failures of a read that prove the stored option is gone or unusable; any
// other failure only means it could not be read this time.
BOOLEAN IsMissingOrInvalid(EFI_STATUS Status) { return Status == EFI_NOT_FOUND || Status == EFI_INVALID_PARAMETER; }

// A record without a description is stored with an empty one.
const CHAR16 *DescriptionOf(const BOOT_LOAD_OPTION *Option) {
  return Option->Description != nullptr ? Option->Description : EMPTY_STRING;
}

// What two options must agree in to be equal, from a record or read in place
// from a stored variable.
struct OPTION_CONTENT {
  const CHAR16 *Description;
  const EFI_DEVICE_PATH_PROTOCOL *FilePath;
  const UINT8 *OptionalData;
  UINT32 OptionalDataSize;
};

OPTION_CONTENT ContentOf(const BOOT_LOAD_OPTION *Option) {
  return {DescriptionOf(Option), Option->FilePath, Option->OptionalData, Option->OptionalDataSize};
}

OPTION_CONTENT ContentOf(const LOAD_OPTION_VARIABLE_FIELDS &Stored) {
  return {Stored.Description, Stored.FilePath, Stored.OptionalData, Stored.OptionalDataSize};
}

// Option's path against Stored's: equal when Option has no path to compare.
// Both paths end at their first End Entire node, so the first S bytes agree
// exactly when the sizes do and the bytes do. A stored path that is not well
// formed has size 0: it matches only an option with no path to compare.
BOOLEAN SamePath(const OPTION_CONTENT &Option, const OPTION_CONTENT &Stored) {
  const UINTN S = DevPathSize(Option.FilePath);
  if (S == 0 || Option.FilePath == Stored.FilePath) return TRUE;
  return DevPathSize(Stored.FilePath) == S && MemCompare(Option.FilePath, Stored.FilePath, S) == 0;
}

BOOLEAN SameOptionalData(const OPTION_CONTENT &A, const OPTION_CONTENT &B) {
  if (A.OptionalDataSize != B.OptionalDataSize) return FALSE;
  if (A.OptionalDataSize == 0 || A.OptionalData == B.OptionalData) return TRUE;
  return A.OptionalData != nullptr && B.OptionalData != nullptr &&
         MemCompare(A.OptionalData, B.OptionalData, A.OptionalDataSize) == 0;
}

BOOLEAN SameContent(const OPTION_CONTENT &Option, const OPTION_CONTENT &Stored) {
  return WStrCompare(Option.Description, Stored.Description) == 0 && SamePath(Option, Stored) &&
         SameOptionalData(Option, Stored);
}

// Reads the Boot#### variable of each number in Order, in order, and hands the
// ones that parse to Visit(Number, Fields) with their fields read in place
// (valid during the call). A variable that is missing or invalid is deleted,
// with its entries in the order lists; one that cannot be read this time is
// left alone. Order is the copy read before: deletions do not disturb the walk.
template <typename VISIT>
VOID VisitListedBootOptions(const VariableBytes &Order, VISIT &&Visit) {
  for (UINTN i = 0; i < Order.Entries(); ++i) {
    const UINT16 Number = Order.Entry(i);
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    FormatLoadOptionVariableName(Name, LOAD_OPTION_TYPE_BOOT, Number);
    VariableBytes Stored;
    LOAD_OPTION_VARIABLE_FIELDS Fields;
    EFI_STATUS Status = Stored.Read(Name);
    if (!EFI_ERROR(Status)) Status = ParseLoadOptionVariable(Stored.Data.Get(), Stored.Size, &Fields);
    if (Status == EFI_SUCCESS)
      Visit(Number, Fields);
    else if (IsMissingOrInvalid(Status))
      DeleteBootOptionVariable(Number);
  }
}

}  // namespace

EFI_STATUS GetFreeBootOptionNumber(UINT16 *OptionNumber) {
  if (OptionNumber == nullptr) return EFI_INVALID_PARAMETER;
  // Only an absent list is empty: taking a number while BootOrder could not
  // be read would overwrite a listed option.
  VariableBytes Order;
  EFI_STATUS Status = Order.Read(BOOT_ORDER_NAME);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
  VariableBytes Next;
  Status = Next.Read(BOOT_NEXT_NAME);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;

  // The first number neither list uses. Marking them all finds it in one
  // pass; it is never above the number of entries marked, so only the
  // numbers up to that count need a bit: a short list clears a few words of
  // the map, not all 8 KiB. A BootNext too short to hold a number names none.
  const UINTN Marked = Order.Entries() + (Next.Entries() != 0 ? 1 : 0);
  const UINTN Candidates = Marked < OPTION_NUMBERS ? (Marked / 64 + 1) * 64 : OPTION_NUMBERS;
  UINT64 InUse[OPTION_NUMBERS / 64];
  MemZero(InUse, Candidates / 8);
  auto Mark = [&InUse, Candidates](UINT16 Number) {
    if (Number < Candidates) InUse[Number / 64] |= UINT64(1) << (Number % 64);
  };
  for (UINTN i = 0; i < Order.Entries(); ++i) Mark(Order.Entry(i));
  if (Next.Entries() != 0) Mark(Next.Entry(0));

  UINTN Free = 0;
  while (Free < Candidates && (InUse[Free / 64] >> (Free % 64)) & 1) ++Free;
  if (Free == OPTION_NUMBERS) return EFI_OUT_OF_RESOURCES;
  *OptionNumber = UINT16(Free);
  return EFI_SUCCESS;
}

UINTN FindMatchingLoadOption(const BOOT_LOAD_OPTION *Option, const BOOT_LOAD_OPTION *Options, UINTN Count) {
  if (Option == nullptr || Options == nullptr) return LOAD_OPTION_INDEX_NONE;
  for (UINTN i = 0; i < Count; ++i)
    if (Options[i].OptionType == Option->OptionType && SameContent(ContentOf(Option), ContentOf(&Options[i])))
      return i;
  return LOAD_OPTION_INDEX_NONE;
}

BOOT_LOAD_OPTION *ReadBootOptionList(UINTN *Count) {
  if (Count == nullptr) return nullptr;
  *Count = 0;
  VariableBytes Order;
  if (EFI_ERROR(Order.Read(BOOT_ORDER_NAME))) return nullptr;
  const UINTN Entries = Order.Entries();
  if (Entries == 0) return nullptr;
  PoolPtr<BOOT_LOAD_OPTION> Options(
      static_cast<BOOT_LOAD_OPTION *>(PoolAllocZero(Entries * sizeof(BOOT_LOAD_OPTION))));
  if (!Options) return nullptr;

  UINTN Kept = 0;
  VisitListedBootOptions(Order, [&](UINT16 Number, const LOAD_OPTION_VARIABLE_FIELDS &Stored) {
    // A record that cannot be copied for want of pool is only left out, as
    // one that could not be read: the stored option stays.
    if (InitializeLoadOption(&Options.Get()[Kept], Number, LOAD_OPTION_TYPE_BOOT, Stored.Attributes,
                             Stored.Description, Stored.FilePath, Stored.OptionalData, Stored.OptionalDataSize,
                             Stored.HasVendorTag ? &Stored.VendorTag : nullptr) == EFI_SUCCESS)
      ++Kept;
  });

  if (Kept == 0) return nullptr;
  if (Kept < Entries) {
    // A failed shrink keeps the larger array: its first Kept records are whole.
    if (VOID *Shrunk = PoolRealloc(Entries * sizeof(BOOT_LOAD_OPTION), Kept * sizeof(BOOT_LOAD_OPTION),
                                   Options.Get())) {
      Options.Release();
      Options.Reset(static_cast<BOOT_LOAD_OPTION *>(Shrunk));
    }
  }
  *Count = Kept;
  return Options.Release();
}

// Stored options are compared where they lie in their variables' bytes: the
// records ReadBootOptionList would copy them into are never needed here.
UINTN FindStoredBootOption(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return LOAD_OPTION_NUMBER_UNASSIGNED;
  const OPTION_CONTENT Wanted = ContentOf(Option);
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  if (Option->OptionNumber != LOAD_OPTION_NUMBER_UNASSIGNED &&
      FormatLoadOptionVariableName(Name, Option->OptionType, Option->OptionNumber)) {
    VariableBytes Stored;
    LOAD_OPTION_VARIABLE_FIELDS Fields;
    if (!EFI_ERROR(Stored.Read(Name)) &&
        ParseLoadOptionVariable(Stored.Data.Get(), Stored.Size, &Fields) == EFI_SUCCESS &&
        SameContent(Wanted, ContentOf(Fields)))
      return Option->OptionNumber;
  }

  // Every listed option is read, also past the one found: reading the list
  // is what prunes it of options that are gone or invalid.
  VariableBytes Order;
  if (EFI_ERROR(Order.Read(BOOT_ORDER_NAME))) return LOAD_OPTION_NUMBER_UNASSIGNED;
  UINTN Found = LOAD_OPTION_NUMBER_UNASSIGNED;
  VisitListedBootOptions(Order, [&](UINT16 Number, const LOAD_OPTION_VARIABLE_FIELDS &Stored) {
    if (Found == LOAD_OPTION_NUMBER_UNASSIGNED && Option->OptionType == LOAD_OPTION_TYPE_BOOT &&
        SameContent(Wanted, ContentOf(Stored)))
      Found = Number;
  });
  return Found;
}

EFI_STATUS DeleteBootOptionVariable(UINTN OptionNumber) {
  if (OptionNumber >= OPTION_NUMBERS) return EFI_INVALID_PARAMETER;
  {
    VariableBytes Order;
    if (!EFI_ERROR(Order.Read(BOOT_ORDER_NAME))) {
      UINTN i = 0;
      while (i < Order.Entries() && Order.Entry(i) != OptionNumber) ++i;
      if (i < Order.Entries()) {
        // Later entries (and an odd trailing byte) move down one entry.
        UINT8 *At = Order.Data.Get() + sizeof(UINT16) * i;
        MemCopy(At, At + sizeof(UINT16), Order.Size - sizeof(UINT16) * (i + 1));
        RuntimeServices->SetVariable(BOOT_ORDER_NAME, &EFI_GLOBAL_VARIABLE, BOOT_ORDER_ATTRIBUTES,
                                     Order.Size - sizeof(UINT16), Order.Data.Get());
        RemoveFromVendorBootOrder(UINT16(OptionNumber));
      }
    }
  }
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  FormatLoadOptionVariableName(Name, LOAD_OPTION_TYPE_BOOT, OptionNumber);
  return RuntimeServices->SetVariable(Name, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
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
