#include "start/install_options.h"

#include "uefi/guids.h"
#include "uefi/status.h"

const CHAR16 SYSTEM_RECOVERY_DESCRIPTION[] = u"System Recovery";
const CHAR16 DRIVER_OPTION_DESCRIPTION[] = u"RecoveryLaunch";

namespace {
// More of our options than this means someone copied them about; the first
// ones found are enough to act on and the rest are handled by the next run.
constexpr UINTN kMaxMatches = 16;
// DriverOrder entries we can hold; a longer list is refused, not truncated.
constexpr UINTN kMaxDriverOrderEntries = 2048;
constexpr UINTN kOptionNameLength = 10;  // "Driver" and four digits
constexpr UINTN kFirstNameBufferChars = 64;
constexpr UINTN kKeyOptionSize = 4 + 4 + 2 + sizeof(EFI_INPUT_KEY);

const CHAR16 kDriverPrefix[] = u"Driver";
const CHAR16 kBootPrefix[] = u"Boot";
const CHAR16 kKeyPrefix[] = u"Key";
const CHAR16 kDriverOrder[] = u"DriverOrder";

UINT16 DriverOrder[kMaxDriverOrderEntries];

struct OPTION_NAME {
  CHAR16 Text[kOptionNameLength + 1];
};

OPTION_NAME FormatOptionName(const CHAR16 *Prefix, UINT16 Number) {
  OPTION_NAME Name{};
  UINTN i = 0;
  for (; Prefix[i] != 0; ++i) Name.Text[i] = Prefix[i];
  for (int Shift = 12; Shift >= 0; Shift -= 4) Name.Text[i++] = u"0123456789ABCDEF"[(Number >> Shift) & 0xF];
  Name.Text[i] = 0;
  return Name;
}

// Prefix and exactly four upper-case hex digits, as the firmware names options.
BOOLEAN ParseOptionName(const CHAR16 *Name, const CHAR16 *Prefix, UINT16 *Number) {
  UINTN i = 0;
  for (; Prefix[i] != 0; ++i)
    if (Name[i] != Prefix[i]) return FALSE;
  UINT16 Value = 0;
  for (UINTN Digit = 0; Digit < 4; ++Digit, ++i) {
    CHAR16 c = Name[i];
    UINT16 v;
    if (c >= u'0' && c <= u'9')
      v = UINT16(c - u'0');
    else if (c >= u'A' && c <= u'F')
      v = UINT16(c - u'A' + 10);
    else
      return FALSE;
    Value = UINT16(Value << 4 | v);
  }
  if (Name[i] != 0) return FALSE;
  *Number = Value;
  return TRUE;
}

// Walks the variable store's names, growing its name buffer as the firmware
// asks; the buffer is pool memory released with the walk.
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
    for (;;) {
      UINTN Size = Capacity_;
      EFI_STATUS Status = Services_.Runtime->GetNextVariableName(&Size, Name_, &Guid_);
      if (Status != EFI_BUFFER_TOO_SMALL) return Status;
      if (Size <= Capacity_) return EFI_DEVICE_ERROR;
      Status = Grow(Size);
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
  EFI_GUID Guid_{};
};

BOOLEAN VariableHolds(EFI_RUNTIME_SERVICES *Runtime, const CHAR16 *Name, const OPTION_BYTES &Expected) {
  static OPTION_BYTES Stored;
  UINTN Size = sizeof(Stored.Data);
  if (EFI_ERROR(Runtime->GetVariable(Name, &EFI_GLOBAL_VARIABLE, nullptr, &Size, Stored.Data))) return FALSE;
  if (Size != Expected.Size) return FALSE;
  for (UINTN i = 0; i < Size; ++i)
    if (Stored.Data[i] != Expected.Data[i]) return FALSE;
  return TRUE;
}

struct MATCHES {
  UINT16 Numbers[kMaxMatches];
  UINTN Count;
};

// Every Prefix#### of the global namespace whose data is exactly Expected.
EFI_STATUS FindOptions(const INSTALL_SERVICES &Services, const CHAR16 *Prefix, const OPTION_BYTES &Expected,
                       MATCHES *Matches) {
  Matches->Count = 0;
  VARIABLE_WALK Walk(Services);
  for (;;) {
    EFI_STATUS Status = Walk.Next();
    if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(Status)) return Status;
    UINT16 Number;
    if (!GuidEquals(Walk.Guid(), EFI_GLOBAL_VARIABLE) || !ParseOptionName(Walk.Name(), Prefix, &Number)) continue;
    if (Matches->Count < kMaxMatches && VariableHolds(Services.Runtime, Walk.Name(), Expected))
      Matches->Numbers[Matches->Count++] = Number;
  }
}

// The first number whose variable is absent. A variable that exists but
// cannot be read is somebody's: it is skipped, never overwritten.
EFI_STATUS FirstFreeNumber(EFI_RUNTIME_SERVICES *Runtime, const CHAR16 *Prefix, UINT16 *Number) {
  for (UINT32 n = 0; n <= 0xFFFF; ++n) {
    OPTION_NAME Name = FormatOptionName(Prefix, UINT16(n));
    UINTN Size = 0;
    if (Runtime->GetVariable(Name.Text, &EFI_GLOBAL_VARIABLE, nullptr, &Size, nullptr) == EFI_NOT_FOUND) {
      *Number = UINT16(n);
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS WriteOption(EFI_RUNTIME_SERVICES *Runtime, const CHAR16 *Prefix, UINT16 Number, const OPTION_BYTES &Bytes) {
  OPTION_NAME Name = FormatOptionName(Prefix, Number);
  return Runtime->SetVariable(Name.Text, &EFI_GLOBAL_VARIABLE, INSTALL_VARIABLE_ATTRIBUTES, Bytes.Size, Bytes.Data);
}

EFI_STATUS DeleteOption(EFI_RUNTIME_SERVICES *Runtime, const CHAR16 *Prefix, UINT16 Number) {
  OPTION_NAME Name = FormatOptionName(Prefix, Number);
  EFI_STATUS Status = Runtime->SetVariable(Name.Text, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

// Finds our option or writes it at the first free number.
EFI_STATUS PlaceOption(const INSTALL_SERVICES &Services, const CHAR16 *Prefix, const OPTION_BYTES &Bytes,
                       UINT16 *Number, BOOLEAN *Changed) {
  MATCHES Matches;
  EFI_STATUS Status = FindOptions(Services, Prefix, Bytes, &Matches);
  if (EFI_ERROR(Status)) return Status;
  if (Matches.Count != 0) {
    *Number = Matches.Numbers[0];
    return EFI_SUCCESS;
  }
  Status = FirstFreeNumber(Services.Runtime, Prefix, Number);
  if (EFI_ERROR(Status)) return Status;
  *Changed = TRUE;
  return WriteOption(Services.Runtime, Prefix, *Number, Bytes);
}

struct ORDER {
  UINTN Count;
  UINT32 Attributes;
  BOOLEAN Exists;
};

// DriverOrder into the module's list. A list of odd size is not a list we
// can edit without guessing: it is refused, like one too long to hold.
EFI_STATUS ReadDriverOrder(EFI_RUNTIME_SERVICES *Runtime, ORDER *Order) {
  UINTN Size = sizeof(DriverOrder);
  UINT32 Attributes = 0;
  EFI_STATUS Status = Runtime->GetVariable(kDriverOrder, &EFI_GLOBAL_VARIABLE, &Attributes, &Size, DriverOrder);
  if (Status == EFI_NOT_FOUND) {
    *Order = {0, INSTALL_VARIABLE_ATTRIBUTES, FALSE};
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) return Status;
  if (Size % sizeof(UINT16) != 0) return EFI_VOLUME_CORRUPTED;
  *Order = {Size / sizeof(UINT16), Attributes, TRUE};
  return EFI_SUCCESS;
}

EFI_STATUS WriteDriverOrder(EFI_RUNTIME_SERVICES *Runtime, const ORDER &Order) {
  // An emptied list goes away: a machine that had none has none again.
  if (Order.Count == 0)
    return Order.Exists ? Runtime->SetVariable(kDriverOrder, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr) : EFI_SUCCESS;
  return Runtime->SetVariable(kDriverOrder, &EFI_GLOBAL_VARIABLE, Order.Attributes, Order.Count * sizeof(UINT16),
                              DriverOrder);
}

EFI_STATUS AppendToDriverOrder(EFI_RUNTIME_SERVICES *Runtime, UINT16 Number, BOOLEAN *Changed) {
  ORDER Order;
  EFI_STATUS Status = ReadDriverOrder(Runtime, &Order);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN i = 0; i < Order.Count; ++i)
    if (DriverOrder[i] == Number) return EFI_SUCCESS;
  if (Order.Count == kMaxDriverOrderEntries) return EFI_OUT_OF_RESOURCES;
  DriverOrder[Order.Count++] = Number;
  *Changed = TRUE;
  return WriteDriverOrder(Runtime, Order);
}

EFI_STATUS RemoveFromDriverOrder(EFI_RUNTIME_SERVICES *Runtime, const MATCHES &Numbers, BOOLEAN *Changed) {
  ORDER Order;
  EFI_STATUS Status = ReadDriverOrder(Runtime, &Order);
  if (EFI_ERROR(Status) || !Order.Exists) return Status;
  UINTN Kept = 0;
  for (UINTN i = 0; i < Order.Count; ++i) {
    BOOLEAN Ours = FALSE;
    for (UINTN m = 0; m < Numbers.Count; ++m) Ours = Ours || DriverOrder[i] == Numbers.Numbers[m];
    if (!Ours) DriverOrder[Kept++] = DriverOrder[i];
  }
  if (Kept == Order.Count) return EFI_SUCCESS;
  Order.Count = Kept;
  *Changed = TRUE;
  return WriteDriverOrder(Runtime, Order);
}

BOOLEAN Append(OPTION_BYTES *Out, const VOID *Bytes, UINTN Size) {
  if (Size > sizeof(Out->Data) - Out->Size) return FALSE;
  for (UINTN i = 0; i < Size; ++i) Out->Data[Out->Size + i] = static_cast<const UINT8 *>(Bytes)[i];
  Out->Size += Size;
  return TRUE;
}

BOOLEAN AppendLe(OPTION_BYTES *Out, UINT64 Value, UINTN Size) {
  UINT8 Bytes[8];
  for (UINTN i = 0; i < Size; ++i) Bytes[i] = UINT8(Value >> (8 * i));
  return Append(Out, Bytes, Size);
}

struct OUR_OPTIONS {
  OPTION_BYTES Driver;
  OPTION_BYTES Boot;
};
OUR_OPTIONS Ours;

EFI_STATUS BuildOurOptions(const INSTALL_PATHS &Paths) {
  if (!BuildLoadOption(DRIVER_OPTION_DESCRIPTION, Paths.Driver, Paths.DriverSize, &Ours.Driver) ||
      !BuildLoadOption(SYSTEM_RECOVERY_DESCRIPTION, Paths.Start, Paths.StartSize, &Ours.Boot))
    return EFI_BAD_BUFFER_SIZE;
  return EFI_SUCCESS;
}
}  // namespace

BOOLEAN BuildLoadOption(const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PathSize,
                        OPTION_BYTES *Out) {
  Out->Size = 0;
  if (PathSize > 0xFFFF) return FALSE;
  UINTN DescriptionSize = sizeof(CHAR16);
  while (Description[DescriptionSize / sizeof(CHAR16) - 1] != 0) DescriptionSize += sizeof(CHAR16);
  return AppendLe(Out, INSTALLED_OPTION_ATTRIBUTES, 4) && AppendLe(Out, PathSize, 2) &&
         Append(Out, Description, DescriptionSize) && Append(Out, Path, PathSize);
}

EFI_STATUS BuildF11KeyOption(EFI_BOOT_SERVICES *Boot, const OPTION_BYTES &BootOption, UINT16 BootNumber,
                             OPTION_BYTES *Out) {
  // The firmware ignores a binding whose CRC is not that of the target's
  // whole data, so the CRC is taken of exactly the bytes stored.
  UINT32 Crc = 0;
  EFI_STATUS Status = Boot->CalculateCrc32(BootOption.Data, BootOption.Size, &Crc);
  if (EFI_ERROR(Status)) return Status;
  Out->Size = 0;
  AppendLe(Out, F11_KEY_DATA, 4);
  AppendLe(Out, Crc, 4);
  AppendLe(Out, BootNumber, 2);
  AppendLe(Out, SCAN_F11, 2);
  AppendLe(Out, 0, 2);
  static_assert(kKeyOptionSize == 14);
  return EFI_SUCCESS;
}

EFI_STATUS InstallRecoveryStart(const INSTALL_SERVICES &Services, const INSTALL_PATHS &Paths, BOOLEAN DriverResident,
                                INSTALL_RESULT *Result) {
  *Result = {NO_OPTION, NO_OPTION, NO_OPTION, FALSE};
  EFI_STATUS Status = BuildOurOptions(Paths);
  if (EFI_ERROR(Status)) return Status;

  // The driver comes first: a key that leads to System Recovery is useful only
  // once the driver loads at every start (RecoveryStart.efi can load it too,
  // but the platform should not depend on that).
  BOOLEAN WantDriver = !DriverResident;
  if (DriverResident) {
    MATCHES Drivers;
    Status = FindOptions(Services, kDriverPrefix, Ours.Driver, &Drivers);
    if (EFI_ERROR(Status)) return Status;
    WantDriver = Drivers.Count != 0;
  }
  if (WantDriver) {
    // A DriverOrder we cannot extend stops the install before anything is
    // written, so no unlisted Driver#### is left behind.
    ORDER Order;
    Status = ReadDriverOrder(Services.Runtime, &Order);
    if (EFI_ERROR(Status)) return Status;
    UINT16 Number;
    Status = PlaceOption(Services, kDriverPrefix, Ours.Driver, &Number, &Result->Changed);
    if (EFI_ERROR(Status)) return Status;
    Result->DriverOption = Number;
    Status = AppendToDriverOrder(Services.Runtime, Number, &Result->Changed);
    if (EFI_ERROR(Status)) return Status;
  }

  UINT16 BootNumber;
  Status = PlaceOption(Services, kBootPrefix, Ours.Boot, &BootNumber, &Result->Changed);
  if (EFI_ERROR(Status)) return Status;
  Result->BootOption = BootNumber;

  OPTION_BYTES Key;
  Status = BuildF11KeyOption(Services.Boot, Ours.Boot, BootNumber, &Key);
  if (EFI_ERROR(Status)) return Status;
  UINT16 KeyNumber;
  Status = PlaceOption(Services, kKeyPrefix, Key, &KeyNumber, &Result->Changed);
  if (EFI_ERROR(Status)) return Status;
  Result->KeyOption = KeyNumber;
  return EFI_SUCCESS;
}

EFI_STATUS UninstallRecoveryStart(const INSTALL_SERVICES &Services, const INSTALL_PATHS &Paths,
                                  UNINSTALL_RESULT *Result) {
  *Result = {0, FALSE};
  EFI_STATUS Status = BuildOurOptions(Paths);
  if (EFI_ERROR(Status)) return Status;

  // Keys before their target, so that no binding is left naming a removed
  // option.
  MATCHES Boots;
  Status = FindOptions(Services, kBootPrefix, Ours.Boot, &Boots);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN b = 0; b < Boots.Count; ++b) {
    OPTION_BYTES Key;
    Status = BuildF11KeyOption(Services.Boot, Ours.Boot, Boots.Numbers[b], &Key);
    if (EFI_ERROR(Status)) return Status;
    MATCHES Keys;
    Status = FindOptions(Services, kKeyPrefix, Key, &Keys);
    if (EFI_ERROR(Status)) return Status;
    for (UINTN k = 0; k < Keys.Count; ++k) {
      Status = DeleteOption(Services.Runtime, kKeyPrefix, Keys.Numbers[k]);
      if (EFI_ERROR(Status)) return Status;
      ++Result->Removed;
    }
    Status = DeleteOption(Services.Runtime, kBootPrefix, Boots.Numbers[b]);
    if (EFI_ERROR(Status)) return Status;
    ++Result->Removed;
  }

  // Out of the order first: a listed Driver#### that is gone would make the
  // firmware look for it at every start.
  MATCHES Drivers;
  Status = FindOptions(Services, kDriverPrefix, Ours.Driver, &Drivers);
  if (EFI_ERROR(Status) || Drivers.Count == 0) return Status;
  Status = RemoveFromDriverOrder(Services.Runtime, Drivers, &Result->DriverOrderChanged);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN d = 0; d < Drivers.Count; ++d) {
    Status = DeleteOption(Services.Runtime, kDriverPrefix, Drivers.Numbers[d]);
    if (EFI_ERROR(Status)) return Status;
    ++Result->Removed;
  }
  return EFI_SUCCESS;
}
