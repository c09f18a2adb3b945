#include "start/install_options.h"

#include "core/vendor_guids.h"
#include "start/key_binding.h"
#include "start/option_numbers.h"
#include "uefi/guids.h"
#include "uefi/status.h"

const CHAR16 SYSTEM_RECOVERY_DESCRIPTION[] = u"System Recovery";
const CHAR16 DRIVER_OPTION_DESCRIPTION[] = u"RecoveryLaunch";

namespace {
// Options with exactly our bytes that are looked at; more means someone
// copied them about, and the first ones are enough to act on.
constexpr UINTN kMaxMatches = 16;
// DriverOrder entries we can hold; a longer list is refused, not truncated.
constexpr UINTN kMaxDriverOrderEntries = 2048;
constexpr UINTN kFirstNameBufferChars = 64;
// A name longer than this (larger than any variable a store holds), or more
// names than this, and the store's names are taken as not listable: a walk
// that cannot finish proves no number free.
constexpr UINTN kMaxNameBytes = 0x10000;
constexpr UINTN kMaxNames = 131072;

const CHAR16 kDriverPrefix[] = u"Driver";
const CHAR16 kBootPrefix[] = u"Boot";
const CHAR16 kKeyPrefix[] = u"Key";
const CHAR16 kDriverOrder[] = u"DriverOrder";
const CHAR16 kBootOrder[] = u"BootOrder";
const CHAR16 kBootNext[] = u"BootNext";

VOID CopyName(const CHAR16 *From, CHAR16 (&To)[INSTALL_NAME_CHARS]) {
  UINTN i = 0;
  for (; From[i] != 0 && i + 1 < INSTALL_NAME_CHARS; ++i) To[i] = From[i];
  To[i] = 0;
}

VOID OptionName(INSTALL_ITEM_KIND Kind, UINT16 Number, CHAR16 (&To)[INSTALL_NAME_CHARS]) {
  if (Kind == INSTALL_ITEM_ORDER_ENTRY) return CopyName(kDriverOrder, To);
  const CHAR16 *Prefix = Kind == INSTALL_ITEM_DRIVER_OPTION ? kDriverPrefix
                         : Kind == INSTALL_ITEM_BOOT_OPTION ? kBootPrefix
                                                            : kKeyPrefix;
  FormatOptionName(Prefix, Number, To);
}

BOOLEAN SameBytes(const UINT8 *A, UINTN ASize, const UINT8 *B, UINTN BSize) {
  if (ASize != BSize) return FALSE;
  for (UINTN i = 0; i < ASize; ++i)
    if (A[i] != B[i]) return FALSE;
  return TRUE;
}

// Pool memory released with its holder.
class POOL_BUFFER {
 public:
  explicit POOL_BUFFER(EFI_BOOT_SERVICES *Boot) : Boot_(Boot) {}
  ~POOL_BUFFER() {
    if (Data_ != nullptr) Boot_->FreePool(Data_);
  }
  POOL_BUFFER(const POOL_BUFFER &) = delete;
  POOL_BUFFER &operator=(const POOL_BUFFER &) = delete;
  EFI_STATUS Allocate(UINTN Size) {
    return Boot_->AllocatePool(EfiBootServicesData, Size == 0 ? 1 : Size, &Data_);
  }
  UINT8 *Data() const { return static_cast<UINT8 *>(Data_); }

 private:
  EFI_BOOT_SERVICES *Boot_;
  VOID *Data_ = nullptr;
};

// Walks the variable store's names, growing its name buffer as the firmware
// asks (up to kMaxNameBytes); the buffer is pool memory released with the walk.
class VARIABLE_WALK {
 public:
  VARIABLE_WALK(const INSTALL_SERVICES &Services) : Services_(Services) {}
  ~VARIABLE_WALK() {
    if (Name_ != nullptr) Services_.Boot->FreePool(Name_);
  }
  VARIABLE_WALK(const VARIABLE_WALK &) = delete;
  VARIABLE_WALK &operator=(const VARIABLE_WALK &) = delete;

  // EFI_SUCCESS with the next name, EFI_NOT_FOUND past the last.
  EFI_STATUS Next() {
    if (Name_ == nullptr) {
      EFI_STATUS Status = Grow(kFirstNameBufferChars * sizeof(CHAR16));
      if (EFI_ERROR(Status)) return Status;
      Name_[0] = 0;
    }
    if (++Names_ > kMaxNames) return EFI_ABORTED;
    for (;;) {
      // One character is kept back, so the name always ends within the buffer.
      UINTN Size = Capacity_ - sizeof(CHAR16);
      EFI_STATUS Status = Services_.Runtime->GetNextVariableName(&Size, Name_, &Guid_);
      if (Status == EFI_SUCCESS) {
        Name_[Capacity_ / sizeof(CHAR16) - 1] = 0;
        return Status;
      }
      if (Status != EFI_BUFFER_TOO_SMALL) return Status;
      if (Size + sizeof(CHAR16) <= Capacity_ || Size > kMaxNameBytes) return EFI_BAD_BUFFER_SIZE;
      Status = Grow(Size + sizeof(CHAR16));
      if (EFI_ERROR(Status)) return Status;
    }
  }
  const CHAR16 *Name() const { return Name_; }
  const EFI_GUID &Guid() const { return Guid_; }

 private:
  EFI_STATUS Grow(UINTN Size) {
    VOID *Buffer = nullptr;
    EFI_STATUS Status = Services_.Boot->AllocatePool(EfiBootServicesData, Size, &Buffer);
    if (EFI_ERROR(Status)) return Status;
    CHAR16 *Grown = static_cast<CHAR16 *>(Buffer);
    for (UINTN i = 0; i < Size / sizeof(CHAR16); ++i) Grown[i] = 0;
    if (Name_ != nullptr) {
      // The previous name must be handed back to continue the walk.
      for (UINTN i = 0; i < Capacity_ / sizeof(CHAR16); ++i) Grown[i] = Name_[i];
      Services_.Boot->FreePool(Name_);
    }
    Name_ = Grown;
    Capacity_ = Size;
    return EFI_SUCCESS;
  }

  const INSTALL_SERVICES &Services_;
  CHAR16 *Name_ = nullptr;
  UINTN Capacity_ = 0;
  UINTN Names_ = 0;
  EFI_GUID Guid_{};
};

OPTION_BYTES Scratch;

// The variable's data is exactly Expected.
BOOLEAN VariableHolds(EFI_RUNTIME_SERVICES *Runtime, const CHAR16 *Name, const UINT8 *Expected, UINTN ExpectedSize) {
  UINTN Size = sizeof(Scratch.Data);
  if (EFI_ERROR(Runtime->GetVariable(Name, &EFI_GLOBAL_VARIABLE, nullptr, &Size, Scratch.Data))) return FALSE;
  return SameBytes(Scratch.Data, Size, Expected, ExpectedSize);
}

struct F11_BINDING {
  UINT16 Key;
  UINT16 Target;
  UINT8 Data[F11_KEY_OPTION_SIZE];
  UINTN Size;  // as stored; only F11_KEY_OPTION_SIZE can be ours
};

struct OUR_OPTIONS {
  OPTION_BYTES Driver;
  OPTION_BYTES Boot;
  UINT8 Key[F11_KEY_OPTION_SIZE];
};
OUR_OPTIONS Ours;

// What the store holds, read before anything is decided.
struct SURVEY {
  OPTION_NUMBER_SET BootTaken;
  OPTION_NUMBER_SET DriverTaken;
  OPTION_NUMBER_SET KeyTaken;
  UINT16 DriverMatches[kMaxMatches];
  UINTN DriverMatchCount;
  UINT16 BootMatches[kMaxMatches];
  UINTN BootMatchCount;
  F11_BINDING F11[kMaxMatches];
  UINTN F11Count;
  // DriverOrder: EFI_SUCCESS read, EFI_NOT_FOUND absent, else unreadable.
  EFI_STATUS OrderStatus;
  BOOLEAN OrderOdd;
  BOOLEAN OrderTooLong;
  UINTN OrderCount;
  UINT32 OrderAttributes;
  UINT16 Order[kMaxDriverOrderEntries];
  BOOLEAN RecordExists;
  INSTALL_RECORD Record;
  UINT8 RecordBytes[INSTALL_RECORD_MAX_SIZE];
  UINTN RecordSize;
};
SURVEY Survey;

VOID Refuse(INSTALL_PROBLEM *Problem, INSTALL_REFUSAL Refusal, const CHAR16 *Variable, EFI_STATUS Status = EFI_SUCCESS) {
  Problem->Refusal = Refusal;
  CopyName(Variable, Problem->Variable);
  Problem->Status = Status;
}

BOOLEAN OrderLists(UINT16 Number) {
  if (Survey.OrderStatus != EFI_SUCCESS) return FALSE;
  for (UINTN i = 0; i < Survey.OrderCount; ++i)
    if (Survey.Order[i] == Number) return TRUE;
  return FALSE;
}

// Marks the numbers a stored list names. Absent is fine; a list that exists
// but cannot be read leaves the numbers unknown, which refuses.
EFI_STATUS MarkList(const INSTALL_SERVICES &Services, const CHAR16 *Name, OPTION_NUMBER_SET *Taken) {
  UINTN Size = 0;
  EFI_STATUS Status = Services.Runtime->GetVariable(Name, &EFI_GLOBAL_VARIABLE, nullptr, &Size, nullptr);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  POOL_BUFFER List(Services.Boot);
  Status = List.Allocate(Size);
  if (EFI_ERROR(Status)) return Status;
  Status = Services.Runtime->GetVariable(Name, &EFI_GLOBAL_VARIABLE, nullptr, &Size, List.Data());
  if (EFI_ERROR(Status)) return Status;
  MarkListedNumbers(Taken, List.Data(), Size);
  return EFI_SUCCESS;
}

VOID ReadDriverOrder(EFI_RUNTIME_SERVICES *Runtime) {
  UINTN Size = sizeof(Survey.Order);
  Survey.OrderCount = 0;
  Survey.OrderOdd = Survey.OrderTooLong = FALSE;
  Survey.OrderAttributes = INSTALL_VARIABLE_ATTRIBUTES;
  EFI_STATUS Status = Runtime->GetVariable(kDriverOrder, &EFI_GLOBAL_VARIABLE, &Survey.OrderAttributes, &Size,
                                           Survey.Order);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    // Longer than we edit: its numbers are not known, and any plan that
    // needs the list is refused.
    Survey.OrderTooLong = TRUE;
    Status = EFI_SUCCESS;
    Size = 0;
  }
  Survey.OrderStatus = Status;
  if (EFI_ERROR(Status)) return;
  Survey.OrderOdd = Size % sizeof(UINT16) != 0;
  Survey.OrderCount = Size / sizeof(UINT16);
  MarkListedNumbers(&Survey.DriverTaken, reinterpret_cast<const UINT8 *>(Survey.Order), Size);
}

// One walk of the store and the lists that name option numbers. MatchOurs:
// Ours holds the options an install would write now, and options with
// exactly those bytes are looked for.
EFI_STATUS SurveyStore(const INSTALL_SERVICES &Services, BOOLEAN MatchOurs, INSTALL_PROBLEM *Problem) {
  ClearNumbers(&Survey.BootTaken);
  ClearNumbers(&Survey.DriverTaken);
  ClearNumbers(&Survey.KeyTaken);
  Survey.DriverMatchCount = Survey.BootMatchCount = Survey.F11Count = 0;

  Survey.RecordSize = sizeof(Survey.RecordBytes);
  EFI_STATUS Status = Services.Runtime->GetVariable(INSTALL_RECORD_NAME, &DRIVER_CALLER_ID, nullptr,
                                                    &Survey.RecordSize, Survey.RecordBytes);
  Survey.RecordExists = Status != EFI_NOT_FOUND;
  Survey.Record.Count = 0;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Refuse(Problem, REFUSED_FOREIGN_RECORD, INSTALL_RECORD_NAME);
    return EFI_VOLUME_CORRUPTED;
  }
  if (Survey.RecordExists && EFI_ERROR(Status)) {
    Refuse(Problem, REFUSED_UNREADABLE, INSTALL_RECORD_NAME, Status);
    return Status;
  }
  if (Survey.RecordExists && !ParseInstallRecord(Survey.RecordBytes, Survey.RecordSize, &Survey.Record)) {
    Refuse(Problem, REFUSED_FOREIGN_RECORD, INSTALL_RECORD_NAME);
    return EFI_VOLUME_CORRUPTED;
  }

  VARIABLE_WALK Walk(Services);
  for (;;) {
    Status = Walk.Next();
    if (Status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(Status)) {
      Refuse(Problem, REFUSED_NAMES_UNLISTED, u"", Status);
      return Status;
    }
    if (!GuidEquals(Walk.Guid(), EFI_GLOBAL_VARIABLE)) continue;
    UINT16 Number;
    if (ParseOptionName(Walk.Name(), kDriverPrefix, &Number)) {
      MarkNumber(&Survey.DriverTaken, Number);
      if (MatchOurs && Survey.DriverMatchCount < kMaxMatches &&
          VariableHolds(Services.Runtime, Walk.Name(), Ours.Driver.Data, Ours.Driver.Size))
        Survey.DriverMatches[Survey.DriverMatchCount++] = Number;
    } else if (ParseOptionName(Walk.Name(), kBootPrefix, &Number)) {
      MarkNumber(&Survey.BootTaken, Number);
      if (MatchOurs && Survey.BootMatchCount < kMaxMatches &&
          VariableHolds(Services.Runtime, Walk.Name(), Ours.Boot.Data, Ours.Boot.Size))
        Survey.BootMatches[Survey.BootMatchCount++] = Number;
    } else if (ParseOptionName(Walk.Name(), kKeyPrefix, &Number)) {
      MarkNumber(&Survey.KeyTaken, Number);
      // A binding that cannot be read might be F11's: nothing is decided
      // about F11 without it.
      UINTN Size = sizeof(Scratch.Data);
      Status = Services.Runtime->GetVariable(Walk.Name(), &EFI_GLOBAL_VARIABLE, nullptr, &Size, Scratch.Data);
      if (Status == EFI_NOT_FOUND) continue;
      if (EFI_ERROR(Status)) {
        Refuse(Problem, REFUSED_UNREADABLE, Walk.Name(), Status);
        return Status;
      }
      UINT16 Target;
      if (KeyOptionBindsF11(Scratch.Data, Size, &Target) && Survey.F11Count < kMaxMatches) {
        F11_BINDING &B = Survey.F11[Survey.F11Count++];
        B.Key = Number;
        B.Target = Target;
        B.Size = Size;
        for (UINTN i = 0; i < F11_KEY_OPTION_SIZE && i < Size; ++i) B.Data[i] = Scratch.Data[i];
      }
    }
  }

  const CHAR16 *const Lists[] = {kBootOrder, kBootNext};
  for (const CHAR16 *List : Lists) {
    Status = MarkList(Services, List, &Survey.BootTaken);
    if (EFI_ERROR(Status)) {
      Refuse(Problem, REFUSED_UNREADABLE, List, Status);
      return Status;
    }
  }
  ReadDriverOrder(Services.Runtime);
  return EFI_SUCCESS;
}

// Which installed variables are ours, indexed by kind: listed in the record
// (or recognised as an earlier install), and Held while the store still has
// exactly the bytes written.
struct OWNED_ITEM {
  BOOLEAN Listed;
  BOOLEAN Held;
  UINT16 Number;
  const UINT8 *Data;
  UINTN Size;
};
struct OWNERSHIP {
  OWNED_ITEM Items[INSTALL_ITEM_KINDS + 1];
  BOOLEAN Earlier;
};
OWNERSHIP Owned;

OWNED_ITEM &Item(INSTALL_ITEM_KIND Kind) { return Owned.Items[Kind]; }

EFI_STATUS OurKeyFor(EFI_BOOT_SERVICES *Boot, UINT16 BootNumber, UINT8 (&Key)[F11_KEY_OPTION_SIZE]) {
  // The firmware ignores a binding whose CRC is not that of the target's
  // whole data, so the CRC is taken of exactly the bytes stored.
  UINT32 Crc = 0;
  EFI_STATUS Status = Boot->CalculateCrc32(Ours.Boot.Data, Ours.Boot.Size, &Crc);
  if (EFI_ERROR(Status)) return Status;
  BuildF11KeyOption(Crc, BootNumber, Key);
  return EFI_SUCCESS;
}

UINT8 EarlierKey[F11_KEY_OPTION_SIZE];

EFI_STATUS FindOwned(const INSTALL_SERVICES &Services, BOOLEAN HaveOurs, BOOLEAN Installing) {
  Owned = {};
  if (Survey.RecordExists) {
    BOOLEAN AnyHeld = FALSE;
    for (UINTN n = 0; n < Survey.Record.Count; ++n) {
      const INSTALL_ITEM &R = Survey.Record.Items[n];
      OWNED_ITEM &O = Item(R.Kind);
      O = {TRUE, FALSE, R.Number, R.Data, R.Size};
      if (R.Kind == INSTALL_ITEM_ORDER_ENTRY) {
        O.Held = OrderLists(R.Number);
      } else {
        CHAR16 Name[INSTALL_NAME_CHARS];
        OptionName(R.Kind, R.Number, Name);
        O.Held = VariableHolds(Services.Runtime, Name, R.Data, R.Size);
      }
      AnyHeld = AnyHeld || O.Held;
    }
    // A record of which nothing is left tells an install nothing: it reads
    // the store as if there were none, or it would drop the record, and the
    // install after it, finding no record, would take up an earlier
    // version's options and write a new one: a second install must write
    // nothing. Uninstall still goes by the record alone.
    if (AnyHeld || !Installing) return EFI_SUCCESS;
  }
  if (!HaveOurs) return EFI_SUCCESS;
  // No record: an earlier version's install shows by its key.
  for (UINTN b = 0; b < Survey.BootMatchCount && !Owned.Earlier; ++b) {
    EFI_STATUS Status = OurKeyFor(Services.Boot, Survey.BootMatches[b], EarlierKey);
    if (EFI_ERROR(Status)) return Status;
    for (UINTN k = 0; k < Survey.F11Count; ++k) {
      const F11_BINDING &F = Survey.F11[k];
      if (!SameBytes(F.Data, F.Size, EarlierKey, sizeof(EarlierKey))) continue;
      Owned.Earlier = TRUE;
      Item(INSTALL_ITEM_KEY_OPTION) = {TRUE, TRUE, F.Key, EarlierKey, sizeof(EarlierKey)};
      Item(INSTALL_ITEM_BOOT_OPTION) = {TRUE, TRUE, Survey.BootMatches[b], Ours.Boot.Data, Ours.Boot.Size};
      break;
    }
  }
  if (Owned.Earlier && Survey.DriverMatchCount != 0) {
    UINT16 Driver = Survey.DriverMatches[0];
    Item(INSTALL_ITEM_DRIVER_OPTION) = {TRUE, TRUE, Driver, Ours.Driver.Data, Ours.Driver.Size};
    if (OrderLists(Driver)) Item(INSTALL_ITEM_ORDER_ENTRY) = {TRUE, TRUE, Driver, nullptr, 0};
  }
  return EFI_SUCCESS;
}

// One variable write of a plan, with what it replaces so it can be undone.
struct STEP {
  CHAR16 Name[INSTALL_NAME_CHARS];
  const EFI_GUID *Guid;
  UINT32 Attributes;
  const VOID *After;  // NULL: delete
  UINTN AfterSize;
  const VOID *Before;  // NULL: absent before
  UINTN BeforeSize;
  UINT32 BeforeAttributes;
  BOOLEAN FreshNumber;  // a new option at a number found free
};
STEP Steps[MAX_INSTALL_CHANGES];
UINTN StepCount;

VOID AddStep(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, const VOID *After, UINTN AfterSize,
             const VOID *Before, UINTN BeforeSize, UINT32 BeforeAttributes) {
  STEP &S = Steps[StepCount++];
  S = {{}, Guid, Attributes, After, AfterSize, Before, BeforeSize, BeforeAttributes, FALSE};
  CopyName(Name, S.Name);
}

VOID AddOptionStep(INSTALL_ITEM_KIND Kind, UINT16 Number, const VOID *After, UINTN AfterSize, const VOID *Before,
                   UINTN BeforeSize) {
  CHAR16 Name[INSTALL_NAME_CHARS];
  OptionName(Kind, Number, Name);
  AddStep(Name, &EFI_GLOBAL_VARIABLE, INSTALL_VARIABLE_ATTRIBUTES, After, AfterSize, Before, BeforeSize,
          INSTALL_VARIABLE_ATTRIBUTES);
  Steps[StepCount - 1].FreshNumber = Before == nullptr;
}

EFI_STATUS Write(EFI_RUNTIME_SERVICES *Runtime, const STEP &S, BOOLEAN Undo) {
  const VOID *Data = Undo ? S.Before : S.After;
  UINTN Size = Undo ? S.BeforeSize : S.AfterSize;
  UINT32 Attributes = Data == nullptr ? 0 : (Undo ? S.BeforeAttributes : S.Attributes);
  EFI_STATUS Status = Runtime->SetVariable(S.Name, S.Guid, Attributes, Data == nullptr ? 0 : Size,
                                           const_cast<VOID *>(Data));
  return Data == nullptr && Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

VOID ListSteps(INSTALL_RESULT *Result) {
  Result->ChangeCount = 0;
  for (UINTN i = 0; i < StepCount; ++i) {
    VARIABLE_CHANGE &C = Result->Changes[Result->ChangeCount++];
    CopyName(Steps[i].Name, C.Name);
    C.Kind = Steps[i].After == nullptr ? VARIABLE_DELETED
             : Steps[i].Before == nullptr ? VARIABLE_CREATED
                                          : VARIABLE_UPDATED;
  }
}

// In order; on a failure every step so far, the failed one included, is
// put back in reverse order.
EFI_STATUS ApplySteps(EFI_RUNTIME_SERVICES *Runtime, INSTALL_RESULT *Result) {
  for (UINTN i = 0; i < StepCount; ++i) {
    EFI_STATUS Status = Write(Runtime, Steps[i], FALSE);
    if (!EFI_ERROR(Status)) continue;
    Refuse(&Result->Problem, REFUSED_WRITE_FAILED, Steps[i].Name, Status);
    Result->Problem.PutBack = TRUE;
    for (UINTN j = i + 1; j-- > 0;)
      if (EFI_ERROR(Write(Runtime, Steps[j], TRUE))) Result->Problem.PutBack = FALSE;
    Result->ChangeCount = 0;
    return Status;
  }
  ListSteps(Result);
  return EFI_SUCCESS;
}

// The DriverOrder a plan writes, and the record.
UINT16 NewOrder[kMaxDriverOrderEntries];
UINT8 NewRecordBytes[INSTALL_RECORD_MAX_SIZE];

VOID AddOrderStep(UINTN NewCount) {
  const VOID *Before = Survey.OrderStatus == EFI_SUCCESS ? Survey.Order : nullptr;
  // An emptied list goes away: a machine that had none has none again.
  AddStep(kDriverOrder, &EFI_GLOBAL_VARIABLE, Survey.OrderAttributes, NewCount == 0 ? nullptr : NewOrder,
          NewCount * sizeof(UINT16), Before, Survey.OrderCount * sizeof(UINT16), Survey.OrderAttributes);
}

// The record step goes first: should the machine stop half-way, the record
// already names every variable that may have been written, and uninstall
// removes those that were.
VOID PlaceRecordStep(const INSTALL_RECORD &Record) {
  UINTN Size = 0;
  if (Record.Count != 0) BuildInstallRecord(Record, NewRecordBytes, sizeof(NewRecordBytes), &Size);
  const VOID *Before = Survey.RecordExists ? Survey.RecordBytes : nullptr;
  if (Record.Count == 0 && !Survey.RecordExists) return;
  if (Record.Count != 0 && Survey.RecordExists &&
      SameBytes(NewRecordBytes, Size, Survey.RecordBytes, Survey.RecordSize))
    return;
  for (UINTN i = StepCount; i > 0; --i) Steps[i] = Steps[i - 1];
  ++StepCount;
  STEP &S = Steps[0];
  S = {{}, &DRIVER_CALLER_ID, INSTALL_RECORD_ATTRIBUTES, Record.Count != 0 ? NewRecordBytes : nullptr, Size,
       Before, Survey.RecordSize, INSTALL_RECORD_ATTRIBUTES, FALSE};
  CopyName(INSTALL_RECORD_NAME, S.Name);
}

BOOLEAN AppendBytes(OPTION_BYTES *Out, const VOID *Bytes, UINTN Size) {
  if (Size > sizeof(Out->Data) - Out->Size) return FALSE;
  for (UINTN i = 0; i < Size; ++i) Out->Data[Out->Size + i] = static_cast<const UINT8 *>(Bytes)[i];
  Out->Size += Size;
  return TRUE;
}

BOOLEAN AppendLe(OPTION_BYTES *Out, UINT64 Value, UINTN Size) {
  UINT8 Bytes[8];
  for (UINTN i = 0; i < Size; ++i) Bytes[i] = UINT8(Value >> (8 * i));
  return AppendBytes(Out, Bytes, Size);
}

BOOLEAN BuildOurOptions(const INSTALL_PATHS &Paths) {
  return BuildLoadOption(DRIVER_OPTION_DESCRIPTION, Paths.Driver, Paths.DriverSize, &Ours.Driver) &&
         BuildLoadOption(SYSTEM_RECOVERY_DESCRIPTION, Paths.Start, Paths.StartSize, &Ours.Boot);
}

VOID StartResult(INSTALL_RESULT *Result) {
  *Result = {};
  Result->DriverOption = Result->BootOption = Result->KeyOption = NO_OPTION;
  StepCount = 0;
}

EFI_STATUS RefuseUnreadableOrder(INSTALL_PROBLEM *Problem) {
  Refuse(Problem, REFUSED_UNREADABLE, kDriverOrder, Survey.OrderStatus);
  return Survey.OrderStatus;
}

// Ours while it holds what was recorded; else an option a user made with
// exactly our bytes, used but not recorded; else a new one at the lowest
// free number. FALSE when no number is free.
BOOLEAN ChooseOption(INSTALL_ITEM_KIND Kind, const OPTION_BYTES &Bytes, const UINT16 *Matches, UINTN MatchCount,
                     const OPTION_NUMBER_SET &Taken, INSTALL_RECORD *Record, UINT16 *Number) {
  const OWNED_ITEM &Owned = Item(Kind);
  if (Owned.Held) {
    *Number = Owned.Number;
    Record->Items[Record->Count++] = {Kind, Owned.Number, Owned.Data, Owned.Size};
    return TRUE;
  }
  if (MatchCount != 0) {
    *Number = Matches[0];
    return TRUE;
  }
  if (!LowestFreeNumber(Taken, 0, Number)) return FALSE;
  AddOptionStep(Kind, *Number, Bytes.Data, Bytes.Size, nullptr, 0);
  Record->Items[Record->Count++] = {Kind, *Number, Bytes.Data, Bytes.Size};
  return TRUE;
}

// Decides the Driver#### and its DriverOrder entry.
EFI_STATUS PlanDriver(BOOLEAN DriverResident, INSTALL_RECORD *Record, INSTALL_RESULT *Result) {
  const OWNED_ITEM &Driver = Item(INSTALL_ITEM_DRIVER_OPTION);
  // The driver comes first: a key that leads to System Recovery is useful
  // only once the driver loads at every start. A driver in the firmware image
  // needs none; one of ours already there is kept.
  if (DriverResident && !Driver.Held && Survey.DriverMatchCount == 0) return EFI_SUCCESS;
  UINT16 Number;
  if (!ChooseOption(INSTALL_ITEM_DRIVER_OPTION, Ours.Driver, Survey.DriverMatches, Survey.DriverMatchCount,
                    Survey.DriverTaken, Record, &Number)) {
    Refuse(&Result->Problem, REFUSED_NO_FREE_NUMBER, u"Driver####");
    return EFI_OUT_OF_RESOURCES;
  }
  Result->DriverOption = Number;

  if (Survey.OrderStatus != EFI_SUCCESS && Survey.OrderStatus != EFI_NOT_FOUND)
    return RefuseUnreadableOrder(&Result->Problem);
  if (OrderLists(Number)) {
    const OWNED_ITEM &Entry = Item(INSTALL_ITEM_ORDER_ENTRY);
    if (Entry.Held && Entry.Number == Number)
      Record->Items[Record->Count++] = {INSTALL_ITEM_ORDER_ENTRY, Number, nullptr, 0};
    return EFI_SUCCESS;
  }
  if (Survey.OrderOdd) {
    Refuse(&Result->Problem, REFUSED_ODD_DRIVER_ORDER, kDriverOrder);
    return EFI_VOLUME_CORRUPTED;
  }
  if (Survey.OrderTooLong || Survey.OrderCount >= kMaxDriverOrderEntries) {
    Refuse(&Result->Problem, REFUSED_DRIVER_ORDER_FULL, kDriverOrder);
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN i = 0; i < Survey.OrderCount; ++i) NewOrder[i] = Survey.Order[i];
  NewOrder[Survey.OrderCount] = Number;
  AddOrderStep(Survey.OrderCount + 1);
  Record->Items[Record->Count++] = {INSTALL_ITEM_ORDER_ENTRY, Number, nullptr, 0};
  return EFI_SUCCESS;
}

EFI_STATUS PlanBootAndKey(EFI_BOOT_SERVICES *Boot, INSTALL_RECORD *Record, INSTALL_RESULT *Result) {
  UINT16 BootNumber;
  if (!ChooseOption(INSTALL_ITEM_BOOT_OPTION, Ours.Boot, Survey.BootMatches, Survey.BootMatchCount,
                    Survey.BootTaken, Record, &BootNumber)) {
    Refuse(&Result->Problem, REFUSED_NO_FREE_NUMBER, u"Boot####");
    return EFI_OUT_OF_RESOURCES;
  }
  Result->BootOption = BootNumber;

  EFI_STATUS Status = OurKeyFor(Boot, BootNumber, Ours.Key);
  if (EFI_ERROR(Status)) return Status;
  const OWNED_ITEM &KeyItem = Item(INSTALL_ITEM_KEY_OPTION);
  UINT32 KeyNumber = NO_OPTION;
  if (KeyItem.Held) {
    KeyNumber = KeyItem.Number;
  } else {
    for (UINTN k = 0; k < Survey.F11Count && KeyNumber == NO_OPTION; ++k)
      if (SameBytes(Survey.F11[k].Data, Survey.F11[k].Size, Ours.Key, sizeof(Ours.Key))) KeyNumber = Survey.F11[k].Key;
  }
  // Any other binding of F11 is the platform's: two would race, and it is
  // not ours to replace.
  for (UINTN k = 0; k < Survey.F11Count; ++k) {
    const F11_BINDING &F = Survey.F11[k];
    if (F.Key == KeyNumber) continue;
    CHAR16 Name[INSTALL_NAME_CHARS];
    OptionName(INSTALL_ITEM_KEY_OPTION, F.Key, Name);
    Refuse(&Result->Problem, REFUSED_F11_BOUND, Name);
    Result->Problem.Target = F.Target;
    return EFI_ACCESS_DENIED;
  }
  if (KeyItem.Held) {
    // Ours, bound to an earlier Boot#### of ours: rebound in place.
    if (!SameBytes(KeyItem.Data, KeyItem.Size, Ours.Key, sizeof(Ours.Key)))
      AddOptionStep(INSTALL_ITEM_KEY_OPTION, KeyItem.Number, Ours.Key, sizeof(Ours.Key), KeyItem.Data, KeyItem.Size);
    Record->Items[Record->Count++] = {INSTALL_ITEM_KEY_OPTION, KeyItem.Number, Ours.Key, sizeof(Ours.Key)};
  } else if (KeyNumber == NO_OPTION) {
    UINT16 Free;
    if (!LowestFreeNumber(Survey.KeyTaken, 0, &Free)) {
      Refuse(&Result->Problem, REFUSED_NO_FREE_NUMBER, u"Key####");
      return EFI_OUT_OF_RESOURCES;
    }
    KeyNumber = Free;
    AddOptionStep(INSTALL_ITEM_KEY_OPTION, Free, Ours.Key, sizeof(Ours.Key), nullptr, 0);
    Record->Items[Record->Count++] = {INSTALL_ITEM_KEY_OPTION, Free, Ours.Key, sizeof(Ours.Key)};
  }
  Result->KeyOption = KeyNumber;
  return EFI_SUCCESS;
}

// A number that looked free must also read as absent: a variable that exists
// but cannot be read (the walk may not list it) is somebody's.
BOOLEAN NumbersConfirmedFree(EFI_RUNTIME_SERVICES *Runtime) {
  BOOLEAN Free = TRUE;
  for (UINTN i = 0; i < StepCount; ++i) {
    if (!Steps[i].FreshNumber) continue;
    UINTN Size = 0;
    EFI_STATUS Status = Runtime->GetVariable(Steps[i].Name, &EFI_GLOBAL_VARIABLE, nullptr, &Size, nullptr);
    if (Status == EFI_NOT_FOUND) continue;
    UINT16 Number;
    if (ParseOptionName(Steps[i].Name, kDriverPrefix, &Number))
      MarkNumber(&Survey.DriverTaken, Number);
    else if (ParseOptionName(Steps[i].Name, kBootPrefix, &Number))
      MarkNumber(&Survey.BootTaken, Number);
    else if (ParseOptionName(Steps[i].Name, kKeyPrefix, &Number))
      MarkNumber(&Survey.KeyTaken, Number);
    Free = FALSE;
  }
  return Free;
}
}  // namespace

BOOLEAN BuildLoadOption(const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PathSize,
                        OPTION_BYTES *Out) {
  Out->Size = 0;
  if (PathSize > 0xFFFF) return FALSE;
  UINTN DescriptionSize = sizeof(CHAR16);
  while (Description[DescriptionSize / sizeof(CHAR16) - 1] != 0) DescriptionSize += sizeof(CHAR16);
  return AppendLe(Out, INSTALLED_OPTION_ATTRIBUTES, 4) && AppendLe(Out, PathSize, 2) &&
         AppendBytes(Out, Description, DescriptionSize) && AppendBytes(Out, Path, PathSize);
}

EFI_STATUS InstallRecoveryStart(const INSTALL_SERVICES &Services, const INSTALL_PATHS &Paths, BOOLEAN DriverResident,
                                BOOLEAN DryRun, INSTALL_RESULT *Result) {
  StartResult(Result);
  if (!BuildOurOptions(Paths)) {
    Refuse(&Result->Problem, REFUSED_PATH_TOO_LONG, u"");
    return EFI_BAD_BUFFER_SIZE;
  }
  EFI_STATUS Status = SurveyStore(Services, TRUE, &Result->Problem);
  if (EFI_ERROR(Status)) return Status;
  Status = FindOwned(Services, TRUE, TRUE);
  if (EFI_ERROR(Status)) return Status;
  Result->EarlierInstall = Owned.Earlier;

  // Ours, but pointing at other files (they moved to another partition):
  // replacing them is uninstall's job, which this one leaves to the user.
  const struct {
    INSTALL_ITEM_KIND Kind;
    const OPTION_BYTES &Now;
  } Options[] = {{INSTALL_ITEM_DRIVER_OPTION, Ours.Driver}, {INSTALL_ITEM_BOOT_OPTION, Ours.Boot}};
  for (const auto &O : Options) {
    const OWNED_ITEM &I = Item(O.Kind);
    if (I.Held && !SameBytes(I.Data, I.Size, O.Now.Data, O.Now.Size)) {
      CHAR16 Name[INSTALL_NAME_CHARS];
      OptionName(O.Kind, I.Number, Name);
      Refuse(&Result->Problem, REFUSED_OTHER_FILES, Name);
      return EFI_ALREADY_STARTED;
    }
  }

  // A number that looked free but reads as taken is marked and the plan made
  // again, a few times at most.
  INSTALL_RECORD Record{};
  for (UINTN Attempt = 0;; ++Attempt) {
    StepCount = 0;
    Record.Count = 0;
    Status = PlanDriver(DriverResident, &Record, Result);
    if (!EFI_ERROR(Status)) Status = PlanBootAndKey(Services.Boot, &Record, Result);
    if (EFI_ERROR(Status)) return Status;
    if (NumbersConfirmedFree(Services.Runtime)) break;
    if (Attempt == 4) {
      Refuse(&Result->Problem, REFUSED_NO_FREE_NUMBER, u"");
      return EFI_OUT_OF_RESOURCES;
    }
  }
  PlaceRecordStep(Record);
  if (DryRun) {
    ListSteps(Result);
    return EFI_SUCCESS;
  }
  return ApplySteps(Services.Runtime, Result);
}

EFI_STATUS UninstallRecoveryStart(const INSTALL_SERVICES &Services, const INSTALL_PATHS *Paths, BOOLEAN DryRun,
                                  INSTALL_RESULT *Result) {
  StartResult(Result);
  BOOLEAN HaveOurs = Paths != nullptr && BuildOurOptions(*Paths);
  EFI_STATUS Status = SurveyStore(Services, HaveOurs, &Result->Problem);
  if (EFI_ERROR(Status)) return Status;
  if (!Survey.RecordExists && !HaveOurs) {
    Refuse(&Result->Problem, REFUSED_NO_FILES, u"");
    return EFI_NOT_FOUND;
  }
  Status = FindOwned(Services, HaveOurs, FALSE);
  if (EFI_ERROR(Status)) return Status;
  Result->EarlierInstall = Owned.Earlier;

  // DriverOrder is edited before the options go: one that cannot be read
  // stops the uninstall before anything is removed, or the firmware would go
  // on loading a driver whose key and target are gone.
  const OWNED_ITEM &Entry = Item(INSTALL_ITEM_ORDER_ENTRY);
  if (Entry.Listed && Survey.OrderStatus != EFI_SUCCESS && Survey.OrderStatus != EFI_NOT_FOUND)
    return RefuseUnreadableOrder(&Result->Problem);
  if (Entry.Listed && (Survey.OrderOdd || Survey.OrderTooLong)) {
    Refuse(&Result->Problem, Survey.OrderOdd ? REFUSED_ODD_DRIVER_ORDER : REFUSED_DRIVER_ORDER_FULL, kDriverOrder);
    return Survey.OrderOdd ? EFI_VOLUME_CORRUPTED : EFI_OUT_OF_RESOURCES;
  }

  // Keys before their target, so that no binding is left naming a removed
  // option; out of the order before the Driver#### goes.
  const INSTALL_ITEM_KIND Order[] = {INSTALL_ITEM_KEY_OPTION, INSTALL_ITEM_BOOT_OPTION, INSTALL_ITEM_ORDER_ENTRY,
                                     INSTALL_ITEM_DRIVER_OPTION};
  for (INSTALL_ITEM_KIND Kind : Order) {
    const OWNED_ITEM &I = Item(Kind);
    if (!I.Listed) continue;
    if (!I.Held) {
      if (Kind != INSTALL_ITEM_ORDER_ENTRY) OptionName(Kind, I.Number, Result->Kept[Result->KeptCount++].Name);
      continue;
    }
    if (Kind == INSTALL_ITEM_ORDER_ENTRY) {
      // The one entry install appended: the last of that number.
      UINTN Last = Survey.OrderCount;
      for (UINTN i = 0; i < Survey.OrderCount; ++i)
        if (Survey.Order[i] == I.Number) Last = i;
      UINTN Kept = 0;
      for (UINTN i = 0; i < Survey.OrderCount; ++i)
        if (i != Last) NewOrder[Kept++] = Survey.Order[i];
      AddOrderStep(Kept);
    } else {
      CHAR16 Name[INSTALL_NAME_CHARS];
      OptionName(Kind, I.Number, Name);
      AddStep(Name, &EFI_GLOBAL_VARIABLE, 0, nullptr, 0, I.Data, I.Size, INSTALL_VARIABLE_ATTRIBUTES);
    }
    if (Kind == INSTALL_ITEM_DRIVER_OPTION) Result->DriverOption = I.Number;
    if (Kind == INSTALL_ITEM_BOOT_OPTION) Result->BootOption = I.Number;
    if (Kind == INSTALL_ITEM_KEY_OPTION) Result->KeyOption = I.Number;
  }
  if (Survey.RecordExists)
    AddStep(INSTALL_RECORD_NAME, &DRIVER_CALLER_ID, 0, nullptr, 0, Survey.RecordBytes, Survey.RecordSize,
            INSTALL_RECORD_ATTRIBUTES);
  if (DryRun) {
    ListSteps(Result);
    return EFI_SUCCESS;
  }
  return ApplySteps(Services.Runtime, Result);
}

EFI_STATUS ReadInstallState(const INSTALL_SERVICES &Services, const INSTALL_PATHS *Paths, INSTALL_STATE *State) {
  *State = {};
  BOOLEAN HaveOurs = Paths != nullptr && BuildOurOptions(*Paths);
  EFI_STATUS Status = SurveyStore(Services, HaveOurs, &State->Problem);
  if (EFI_ERROR(Status)) return Status;
  Status = FindOwned(Services, HaveOurs, FALSE);
  if (EFI_ERROR(Status)) return Status;
  State->Recorded = Survey.RecordExists;
  State->EarlierInstall = Owned.Earlier;
  const INSTALL_ITEM_KIND Kinds[] = {INSTALL_ITEM_DRIVER_OPTION, INSTALL_ITEM_ORDER_ENTRY, INSTALL_ITEM_BOOT_OPTION,
                                     INSTALL_ITEM_KEY_OPTION};
  for (INSTALL_ITEM_KIND Kind : Kinds) {
    const OWNED_ITEM &I = Item(Kind);
    if (!I.Listed) continue;
    auto &Out = State->Items[State->ItemCount++];
    OptionName(Kind, I.Number, Out.Name);
    Out.Kind = Kind;
    Out.Intact = I.Held;
  }
  const OWNED_ITEM &Key = Item(INSTALL_ITEM_KEY_OPTION);
  for (UINTN k = 0; k < Survey.F11Count && State->F11Count < 4; ++k)
    State->F11[State->F11Count++] = {Survey.F11[k].Key, Survey.F11[k].Target,
                                     Key.Held && Key.Number == Survey.F11[k].Key};
  return EFI_SUCCESS;
}
