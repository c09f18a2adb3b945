#include "loadopt/boot_options.h"

#include "boot/vendor_boot_order.h"
#include "core/memory.h"
#include "core/pool.h"
#include "core/services.h"
#include "core/variable.h"
#include "devpath/device_path.h"
#include "loadopt/load_option_variable.h"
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

// Option's path against Stored's: equal when Option has no path to compare.
// Both paths end at their first End Entire node, so the first S bytes agree
// exactly when the sizes do and the bytes do.
BOOLEAN SamePath(const BOOT_LOAD_OPTION *Option, const BOOT_LOAD_OPTION *Stored) {
  const UINTN S = DevPathSize(Option->FilePath);
  if (S == 0 || Option->FilePath == Stored->FilePath) return TRUE;
  return DevPathSize(Stored->FilePath) == S && MemCompare(Option->FilePath, Stored->FilePath, S) == 0;
}

BOOLEAN SameOptionalData(const BOOT_LOAD_OPTION *A, const BOOT_LOAD_OPTION *B) {
  if (A->OptionalDataSize != B->OptionalDataSize) return FALSE;
  if (A->OptionalDataSize == 0 || A->OptionalData == B->OptionalData) return TRUE;
  return A->OptionalData != nullptr && B->OptionalData != nullptr &&
         MemCompare(A->OptionalData, B->OptionalData, A->OptionalDataSize) == 0;
}

BOOLEAN SameContent(const BOOT_LOAD_OPTION *Option, const BOOT_LOAD_OPTION *Stored) {
  return WStrCompare(DescriptionOf(Option), DescriptionOf(Stored)) == 0 && SamePath(Option, Stored) &&
         SameOptionalData(Option, Stored);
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
  // pass; it is never above the number of entries marked.
  UINT64 InUse[OPTION_NUMBERS / 64];
  MemZero(InUse, sizeof InUse);
  auto Mark = [&InUse](UINT16 Number) { InUse[Number / 64] |= UINT64(1) << (Number % 64); };
  for (UINTN i = 0; i < Order.Entries(); ++i) Mark(Order.Entry(i));
  // A BootNext too short to hold a number names none.
  if (Next.Entries() != 0) Mark(Next.Entry(0));

  UINTN Free = 0;
  while (Free < OPTION_NUMBERS && (InUse[Free / 64] >> (Free % 64)) & 1) ++Free;
  if (Free == OPTION_NUMBERS) return EFI_OUT_OF_RESOURCES;
  *OptionNumber = UINT16(Free);
  return EFI_SUCCESS;
}

UINTN FindMatchingLoadOption(const BOOT_LOAD_OPTION *Option, const BOOT_LOAD_OPTION *Options, UINTN Count) {
  if (Option == nullptr || Options == nullptr) return LOAD_OPTION_INDEX_NONE;
  for (UINTN i = 0; i < Count; ++i)
    if (Options[i].OptionType == Option->OptionType && SameContent(Option, &Options[i])) return i;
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
  for (UINTN i = 0; i < Entries; ++i) {
    const UINT16 Number = Order.Entry(i);
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    FormatLoadOptionVariableName(Name, LOAD_OPTION_TYPE_BOOT, Number);
    const EFI_STATUS Status = ReadLoadOptionVariable(Name, &EFI_GLOBAL_VARIABLE, &Options.Get()[Kept]);
    if (Status == EFI_SUCCESS)
      ++Kept;
    else if (IsMissingOrInvalid(Status))
      DeleteBootOptionVariable(Number);
    // Otherwise the option stays stored and listed: it is only left out.
  }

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

UINTN FindStoredBootOption(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return LOAD_OPTION_NUMBER_UNASSIGNED;
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  if (Option->OptionNumber != LOAD_OPTION_NUMBER_UNASSIGNED &&
      FormatLoadOptionVariableName(Name, Option->OptionType, Option->OptionNumber)) {
    BOOT_LOAD_OPTION Stored = {};
    if (ReadLoadOptionVariable(Name, &EFI_GLOBAL_VARIABLE, &Stored) == EFI_SUCCESS) {
      const BOOLEAN Equal = SameContent(Option, &Stored);
      FreeLoadOption(&Stored);
      if (Equal) return Option->OptionNumber;
    }
  }

  UINTN Count = 0;
  BOOT_LOAD_OPTION *Options = ReadBootOptionList(&Count);
  const UINTN Index = FindMatchingLoadOption(Option, Options, Count);
  const UINTN Number = Index != LOAD_OPTION_INDEX_NONE ? Options[Index].OptionNumber : LOAD_OPTION_NUMBER_UNASSIGNED;
  FreeLoadOptions(Options, Count);
  return Number;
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
