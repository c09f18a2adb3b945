#include "loadopt/boot_options.h"

#include "core/debug_log.h"
#include "core/memory.h"
#include "core/pool.h"
#include "core/services.h"
#include "core/variable.h"
#include "core/vendor_guids.h"
#include "devpath/device_path.h"
#include "loadopt/boot_option_note.h"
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

constexpr UINTN BOOT_OPTION_NAME_CHARS = 8;  // "Boot" and four digits
// Bounds the walk over the variable store: a firmware that keeps answering
// names must not hold the boot attempt for ever.
constexpr UINTN MAX_VARIABLES_WALKED = 0x20000;
// The walk starts with room for this many characters on the stack, enough
// for every name the stock firmware keeps of its own.
constexpr UINTN WALK_NAME_CHARS = 256;
// Longer names get a pool buffer of the size the firmware asks for, up to
// this many bytes: twice the largest variable, name and data together, the
// stock firmware stores (0x83C4 bytes). A longer name ends the walk unfinished.
constexpr UINTN MAX_WALK_NAME_SIZE = 0x10000;
// Candidates probed for a free number whose variable the firmware does not
// report absent. Far more Boot#### variables than a variable store has room
// for (the stock firmware's holds about 2,800 of the smallest); a store that
// refuses every probe gets no number after these, not after 65,536.
constexpr UINTN MAX_FREE_NUMBER_PROBES = 4096;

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

// Whether Number is an entry of the BootOrder copy.
BOOLEAN IsListed(const VariableBytes &Order, UINT16 Number) {
  for (UINTN i = 0; i < Order.Entries(); ++i)
    if (Order.Entry(i) == Number) return TRUE;
  return FALSE;
}

// Reads the Boot#### variable of each number in Order, in order, and hands the
// ones that parse to Visit(Number, Fields) with their fields read in place
// (valid during the call). Only an absent variable, or bytes that are not a
// load option, are proof that the option is gone: those are deleted with
// their entries in the order lists. A read the firmware refused, whatever
// status it gave, says nothing about the option, which is left alone. Order is
// the copy read before: deletions do not disturb the walk.
template <typename VISIT>
VOID VisitListedBootOptions(const VariableBytes &Order, VISIT &&Visit) {
  for (UINTN i = 0; i < Order.Entries(); ++i) {
    const UINT16 Number = Order.Entry(i);
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    FormatLoadOptionVariableName(Name, LOAD_OPTION_TYPE_BOOT, Number);
    VariableBytes Stored;
    LOAD_OPTION_VARIABLE_FIELDS Fields;
    const EFI_STATUS Status = Stored.Read(Name);
    if (Status == EFI_NOT_FOUND)
      DeleteBootOptionVariable(Number);
    else if (EFI_ERROR(Status))
      continue;
    else if (ParseLoadOptionVariable(Stored.Data.Get(), Stored.Size, &Fields) == EFI_SUCCESS)
      Visit(Number, Fields);
    else
      DeleteBootOptionVariable(Number);
  }
}

// Hands the number of every Boot#### variable the store holds to
// Visit(Number), in the store's order. Options outside BootOrder are found
// only this way: hot-key targets, one-shot options, entries a user took out
// of the order, and this driver's own earlier records. TRUE when the walk
// reached the end of the store; FALSE when it stopped before (a failed call,
// a name too long to hold, a walk that never ends), having shown nothing
// about the variables not yet seen.
template <typename VISIT>
BOOLEAN VisitStoredBootOptionNumbers(VISIT &&Visit) {
  // One character more than the firmware is told of keeps a terminator
  // after whatever it writes.
  CHAR16 Local[WALK_NAME_CHARS + 1] = {};
  PoolPtr<CHAR16> Grown;
  CHAR16 *Name = Local;
  UINTN Capacity = WALK_NAME_CHARS * sizeof(CHAR16);
  EFI_GUID Guid = {};
  for (UINTN Walked = 0; Walked < MAX_VARIABLES_WALKED;) {
    UINTN Size = Capacity;
    const EFI_STATUS Status = RuntimeServices->GetNextVariableName(&Size, Name, &Guid);
    if (Status == EFI_NOT_FOUND) return TRUE;
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // The name handed in stays the one to go on from: it moves into a
      // buffer of the size asked for, rounded up to whole characters and at
      // least doubled, so a firmware asking for a little more each time gets
      // few buffers.
      const UINTN Asked = (Size + 1) / sizeof(CHAR16) * sizeof(CHAR16);
      if (Asked <= Capacity || Asked > MAX_WALK_NAME_SIZE) return FALSE;
      const UINTN Wanted = Asked < 2 * Capacity && 2 * Capacity <= MAX_WALK_NAME_SIZE ? 2 * Capacity : Asked;
      CHAR16 *Larger = static_cast<CHAR16 *>(PoolAlloc(Wanted + sizeof(CHAR16)));
      if (Larger == nullptr) return FALSE;
      MemCopy(Larger, Name, Capacity + sizeof(CHAR16));
      Grown.Reset(Larger);
      Name = Larger;
      Capacity = Wanted;
      continue;
    }
    if (EFI_ERROR(Status)) return FALSE;
    ++Walked;
    Name[Capacity / sizeof(CHAR16)] = 0;
    LOAD_OPTION_TYPE Type = 0;
    UINT16 Number = 0;
    // Only the names this driver would format: BootXY0001 is not Boot0001.
    if (GuidEquals(Guid, EFI_GLOBAL_VARIABLE) &&
        WStrSize(Name) == (BOOT_OPTION_NAME_CHARS + 1) * sizeof(CHAR16) &&
        ParseLoadOptionVariableName(Name, &Type, &Number) && Type == LOAD_OPTION_TYPE_BOOT)
      Visit(Number);
  }
  return FALSE;
}

// Whether a variable of this name exists, or might: only EFI_NOT_FOUND proves
// it absent. A variable that could not be read is not taken for free, as its
// number might hold an option that must not be overwritten.
BOOLEAN MayExist(const CHAR16 *Name) {
  UINT8 Probe = 0;
  UINTN Size = 0;
  return RuntimeServices->GetVariable(Name, &EFI_GLOBAL_VARIABLE, nullptr, &Size, &Probe) != EFI_NOT_FOUND;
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

  // Numbers the lists name are taken without asking for their variables.
  // Marking them all answers that in one pass. The search looks at no more
  // candidates than the lists name plus the probes it may make, so only the
  // numbers below that get a bit: a short list clears a few hundred bytes of
  // the map, not all 8 KiB, and no candidate is looked up in the lists
  // themselves. A BootNext too short to hold a number names none.
  const BOOLEAN HasNext = Next.Entries() != 0;
  const UINTN Marked = Order.Entries() + (HasNext ? 1 : 0);
  const UINTN Reach = Marked + MAX_FREE_NUMBER_PROBES + 1;
  const UINTN Mapped = Reach < OPTION_NUMBERS ? (Reach + 63) / 64 * 64 : OPTION_NUMBERS;
  UINT64 InUse[OPTION_NUMBERS / 64];
  MemZero(InUse, Mapped / 8);
  auto Mark = [&InUse, Mapped](UINT16 Number) {
    if (Number < Mapped) InUse[Number / 64] |= UINT64(1) << (Number % 64);
  };
  for (UINTN i = 0; i < Order.Entries(); ++i) Mark(Order.Entry(i));
  if (HasNext) Mark(Next.Entry(0));

  // A number the lists leave free may still hold an option stored outside
  // them; its variable decides. At most Marked candidates are named, so the
  // probes run out before the search leaves the map.
  UINTN Probes = 0;
  for (UINTN Candidate = 0; Candidate < Mapped; ++Candidate) {
    if (((InUse[Candidate / 64] >> (Candidate % 64)) & 1) != 0) continue;
    if (Probes == MAX_FREE_NUMBER_PROBES) break;
    ++Probes;
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    FormatLoadOptionVariableName(Name, LOAD_OPTION_TYPE_BOOT, Candidate);
    if (MayExist(Name)) continue;
    *OptionNumber = UINT16(Candidate);
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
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
UINTN FindStoredBootOption(const BOOT_LOAD_OPTION *Option, BOOLEAN *Complete) {
  BOOLEAN Ignored = FALSE;
  if (Complete == nullptr) Complete = &Ignored;
  *Complete = FALSE;
  if (Option == nullptr) return LOAD_OPTION_NUMBER_UNASSIGNED;
  const OPTION_CONTENT Wanted = ContentOf(Option);
  auto IsStoredEqual = [&Wanted](const CHAR16 *Name) {
    VariableBytes Stored;
    LOAD_OPTION_VARIABLE_FIELDS Fields;
    return !EFI_ERROR(Stored.Read(Name)) &&
           ParseLoadOptionVariable(Stored.Data.Get(), Stored.Size, &Fields) == EFI_SUCCESS &&
           SameContent(Wanted, ContentOf(Fields));
  };
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  if (Option->OptionNumber != LOAD_OPTION_NUMBER_UNASSIGNED &&
      FormatLoadOptionVariableName(Name, Option->OptionType, Option->OptionNumber) && IsStoredEqual(Name)) {
    RL_LOG("lookup: Boot", LogOptionNumber(Option->OptionNumber), ", the record's own number, holds the record");
    *Complete = TRUE;
    return Option->OptionNumber;
  }

  // Only Boot options are listed in BootOrder or found by the walk below.
  if (Option->OptionType != LOAD_OPTION_TYPE_BOOT) {
    *Complete = TRUE;
    return LOAD_OPTION_NUMBER_UNASSIGNED;
  }
  // Every listed option is read, also past the one found: reading the list
  // is what prunes it of options that are gone or invalid.
  VariableBytes Order;
  const EFI_STATUS OrderStatus = Order.Read(BOOT_ORDER_NAME);
  if (EFI_ERROR(OrderStatus) && OrderStatus != EFI_NOT_FOUND) {
    RL_LOG("lookup: BootOrder unreadable (", LogStatus(OrderStatus), "), no stored option searched");
    return LOAD_OPTION_NUMBER_UNASSIGNED;
  }
  UINTN Found = LOAD_OPTION_NUMBER_UNASSIGNED;
  VisitListedBootOptions(Order, [&](UINT16 Number, const LOAD_OPTION_VARIABLE_FIELDS &Stored) {
    if (Found == LOAD_OPTION_NUMBER_UNASSIGNED && SameContent(Wanted, ContentOf(Stored))) Found = Number;
  });
  if (Found != LOAD_OPTION_NUMBER_UNASSIGNED) {
    RL_LOG("lookup: Boot", LogOptionNumber(Found), ", listed in BootOrder, holds the record");
    *Complete = TRUE;
    return Found;
  }

  // The numbers this driver wrote are read directly: its own earlier record
  // is found without a walk, also where the store cannot be walked to its
  // end. Each is compared like any stored option, so a number that now
  // holds something else is passed over.
  BOOT_OPTION_NOTE Note;
  const EFI_STATUS NoteStatus = ReadBootOptionNote(&Note);
  if (EFI_ERROR(NoteStatus)) RL_LOG("lookup: the F11BootOptions note unreadable: ", LogStatus(NoteStatus));
  if (!EFI_ERROR(NoteStatus)) {
    for (UINTN i = 0; i < Note.Count; ++i) {
      FormatLoadOptionVariableName(Name, LOAD_OPTION_TYPE_BOOT, Note.Numbers[i]);
      if (IsStoredEqual(Name)) {
        RL_LOG("lookup: Boot", LogOptionNumber(Note.Numbers[i]), ", noted in F11BootOptions, holds the record");
        *Complete = TRUE;
        return Note.Numbers[i];
      }
    }
  }

  // An equal option stored outside BootOrder is reused as it is, so that
  // repeated boots of one record write it once, not once per boot; the
  // lowest number wins whatever order the store walks in. Options outside
  // the list are not this driver's to prune: one that cannot be read or is
  // invalid is only passed over.
  *Complete = VisitStoredBootOptionNumbers([&](UINT16 Number) {
    if (Number >= Found || IsListed(Order, Number)) return;
    FormatLoadOptionVariableName(Name, LOAD_OPTION_TYPE_BOOT, Number);
    if (IsStoredEqual(Name)) Found = Number;
  });
  // An equal option the walk did reach is as good as one found by a whole
  // walk.
  if (Found != LOAD_OPTION_NUMBER_UNASSIGNED) {
    RL_LOG("lookup: Boot", LogOptionNumber(Found), ", found by the variable walk, holds the record");
    *Complete = TRUE;
  } else {
    RL_LOG("lookup: no stored option holds the record (", Note.Count, " noted; the variable walk ",
           *Complete ? "complete)" : "incomplete)");
  }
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
        // Later entries move down one entry. An odd trailing byte is no
        // entry and is dropped: firmware refuses a BootOrder of odd size, and
        // keeping it would leave the entry listed for ever.
        UINT8 *At = Order.Data.Get() + sizeof(UINT16) * i;
        const UINTN Kept = sizeof(UINT16) * (Order.Entries() - 1);
        MemCopy(At, At + sizeof(UINT16), Kept - sizeof(UINT16) * i);
        RuntimeServices->SetVariable(BOOT_ORDER_NAME, &EFI_GLOBAL_VARIABLE, BOOT_ORDER_ATTRIBUTES, Kept,
                                     Order.Data.Get());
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
