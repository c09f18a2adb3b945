#include "hotkey/key_binding.h"

#include "core/memory.h"
#include "start/key_binding.h"
#include "start/option_numbers.h"
#include "uefi/guids.h"
#include "uefi/status.h"

namespace {
const CHAR16 kDescription[] = u"System Recovery";
constexpr UINT32 kActive = 0x00000001;  // LOAD_OPTION_ACTIVE
constexpr UINT32 kAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

constexpr UINTN kFirstNameChars = 64;
constexpr UINTN kMaxPathSize = MAX_HOTKEY_OPTION_SIZE;
constexpr UINTN kFvFileNodeSize = 4 + sizeof(EFI_GUID);

BOOLEAN Append(HOTKEY_OPTION *Out, const VOID *Bytes, UINTN Size) {
  if (Size > sizeof(Out->Data) - Out->Size) return FALSE;
  MemCopy(Out->Data + Out->Size, Bytes, Size);
  Out->Size += Size;
  return TRUE;
}

// Size through End Entire, 0 when a node is malformed or none comes in bound.
UINTN BoundedPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  for (UINTN Offset = 0; Offset + 4 <= kMaxPathSize;) {
    UINTN Length = ReadLe16(Bytes + Offset + 2);
    if (Length < 4 || Offset + Length > kMaxPathSize) return 0;
    if (Bytes[Offset] == END_DEVICE_PATH_TYPE && Bytes[Offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return Length == 4 ? Offset + 4 : 0;
    Offset += Length;
  }
  return 0;
}

struct NAME {
  CHAR16 Text[OPTION_NAME_CHARS];
};

NAME OptionName(const CHAR16 *Prefix, UINT16 Number) {
  NAME Name{};
  FormatOptionName(Prefix, Number, Name.Text);
  return Name;
}

// One pool buffer, released with the scope.
class POOL_BUFFER {
 public:
  explicit POOL_BUFFER(EFI_BOOT_SERVICES *Boot) : Boot_(Boot) {}
  ~POOL_BUFFER() { Reset(); }
  POOL_BUFFER(const POOL_BUFFER &) = delete;
  POOL_BUFFER &operator=(const POOL_BUFFER &) = delete;
  EFI_STATUS Allocate(UINTN Size) {
    Reset();
    return Boot_->AllocatePool(EfiBootServicesData, Size == 0 ? 1 : Size, &Data_);
  }
  VOID Reset() {
    if (Data_ != nullptr) Boot_->FreePool(Data_);
    Data_ = nullptr;
  }
  VOID *Get() const { return Data_; }
  VOID **Out() { return &Data_; }

 private:
  EFI_BOOT_SERVICES *Boot_;
  VOID *Data_ = nullptr;
};

// The store's names one by one; the name buffer grows as the firmware asks,
// so names of any length are walked.
class NAME_WALK {
 public:
  explicit NAME_WALK(EFI_BOOT_SERVICES *Boot) : Buffer_(Boot), Boot_(Boot) {}
  // EFI_SUCCESS with the next name, EFI_NOT_FOUND past the last.
  EFI_STATUS Next(EFI_RUNTIME_SERVICES *Runtime) {
    if (Buffer_.Get() == nullptr) {
      EFI_STATUS Status = Buffer_.Allocate(kFirstNameChars * sizeof(CHAR16));
      if (EFI_ERROR(Status)) return Status;
      Capacity_ = kFirstNameChars * sizeof(CHAR16);
      Name()[0] = 0;
    }
    for (;;) {
      UINTN Size = Capacity_;
      EFI_STATUS Status = Runtime->GetNextVariableName(&Size, Name(), &Guid_);
      if (Status != EFI_BUFFER_TOO_SMALL) return Status;
      if (Size <= Capacity_) return EFI_DEVICE_ERROR;
      // The name handed back continues the walk: carry it over.
      VOID *Grown = nullptr;
      Status = Boot_->AllocatePool(EfiBootServicesData, Size, &Grown);
      if (EFI_ERROR(Status)) return Status;
      MemZero(Grown, Size);
      MemCopy(Grown, Name(), Capacity_);
      Buffer_.Reset();
      *Buffer_.Out() = Grown;
      Capacity_ = Size;
    }
  }
  CHAR16 *Name() const { return static_cast<CHAR16 *>(Buffer_.Get()); }
  const EFI_GUID &Guid() const { return Guid_; }

 private:
  POOL_BUFFER Buffer_;
  EFI_BOOT_SERVICES *Boot_;
  UINTN Capacity_ = 0;
  EFI_GUID Guid_{};
};

struct F11_KEY {
  UINT16 Number;
  UINT16 Target;
  UINT32 Crc;
  BOOLEAN Exact;  // byte for byte a binding as this component writes it
};

// F11 bindings kept for the decision; past this many, the first ones are
// enough to know F11 is bound, and ours would be among the first we wrote.
constexpr UINTN kMaxF11Keys = 16;

struct STORE_VIEW {
  BOOLEAN HaveOurBoot;
  UINT16 OurBoot;  // the lowest Boot#### holding exactly our option
  F11_KEY F11[kMaxF11Keys];
  UINTN F11Count;  // the first ones kept in F11
  UINTN F11Total;  // every binding of F11 alone
};

// Data of at most Capacity bytes; FALSE for a larger or unreadable value.
BOOLEAN ReadSmall(EFI_RUNTIME_SERVICES *Runtime, const CHAR16 *Name, VOID *Data, UINTN Capacity, UINTN *Size) {
  *Size = Capacity;
  return !EFI_ERROR(Runtime->GetVariable(Name, &EFI_GLOBAL_VARIABLE, nullptr, Size, Data));
}

EFI_STATUS ViewStore(const HOTKEY_SERVICES &Services, const HOTKEY_OPTION &Option, UINT32 Crc, STORE_VIEW *View) {
  *View = {};
  static HOTKEY_OPTION Stored;
  NAME_WALK Walk(Services.Boot);
  for (;;) {
    EFI_STATUS Status = Walk.Next(Services.Runtime);
    if (Status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(Status)) return Status;
    if (!GuidEquals(Walk.Guid(), EFI_GLOBAL_VARIABLE)) continue;
    UINT16 Number;
    if (ParseOptionName(Walk.Name(), u"Boot", &Number)) {
      if (ReadSmall(Services.Runtime, Walk.Name(), Stored.Data, sizeof(Stored.Data), &Stored.Size) &&
          Stored.Size == Option.Size && MemCompare(Stored.Data, Option.Data, Option.Size) == 0 &&
          (!View->HaveOurBoot || Number < View->OurBoot)) {
        View->HaveOurBoot = TRUE;
        View->OurBoot = Number;
      }
    } else if (ParseOptionName(Walk.Name(), u"Key", &Number)) {
      // A binding that cannot be read might be F11's: nothing is decided
      // about F11 without it, as the installer decides.
      POOL_BUFFER Buffer(Services.Boot);
      UINTN Size = 0;
      Status = Services.Runtime->GetVariable(Walk.Name(), &EFI_GLOBAL_VARIABLE, nullptr, &Size, nullptr);
      if (Status == EFI_NOT_FOUND || Status == EFI_SUCCESS) continue;
      if (Status == EFI_BUFFER_TOO_SMALL) {
        Status = Buffer.Allocate(Size);
        if (!EFI_ERROR(Status))
          Status = Services.Runtime->GetVariable(Walk.Name(), &EFI_GLOBAL_VARIABLE, nullptr, &Size, Buffer.Get());
      }
      if (EFI_ERROR(Status)) return Status;
      const UINT8 *Key = static_cast<const UINT8 *>(Buffer.Get());
      UINT16 Target;
      if (!KeyOptionBindsF11(Key, Size, &Target)) continue;
      ++View->F11Total;
      if (View->F11Count >= kMaxF11Keys) continue;
      const UINT32 KeyCrc = ReadLe32(Key + 4);
      UINT8 Written[F11_KEY_OPTION_SIZE];
      BuildF11KeyOption(KeyCrc, Target, Written);
      const BOOLEAN Exact = Size == sizeof(Written) && MemCompare(Key, Written, sizeof(Written)) == 0;
      View->F11[View->F11Count++] = {Number, Target, KeyCrc, Exact};
    }
  }
  return EFI_SUCCESS;
}

// A binding of ours: exactly the bytes this component writes, with our
// option's CRC, through the number that holds it. Only such a binding is
// ever deleted, so anything else (another revision, extra bytes, another
// target) is somebody else's, however close to ours it looks.
BOOLEAN Leads(const STORE_VIEW &View, const F11_KEY &Key, UINT32 Crc) {
  return View.HaveOurBoot && Key.Exact && Key.Crc == Crc && Key.Target == View.OurBoot;
}

// The first binding that leads to our option, NULL when there is none.
const F11_KEY *LeadingKey(const STORE_VIEW &View, UINT32 Crc) {
  for (UINTN i = 0; i < View.F11Count; ++i)
    if (Leads(View, View.F11[i], Crc)) return &View.F11[i];
  return nullptr;
}

// The first binding of F11 that leads elsewhere: the platform's. NULL when
// every binding is ours (past the kept ones, a binding counts as another).
const F11_KEY *OtherKey(const STORE_VIEW &View, UINT32 Crc, BOOLEAN *Beyond) {
  UINTN Ours = 0;
  for (UINTN i = 0; i < View.F11Count; ++i) {
    if (!Leads(View, View.F11[i], Crc)) return &View.F11[i];
    ++Ours;
  }
  *Beyond = View.F11Total > Ours;
  return nullptr;
}

BOOLEAN Listed(const UINT8 *List, UINTN Size, UINT16 Number) {
  for (UINTN i = 0; i + 2 <= Size; i += 2)
    if (ReadLe16(List + i) == Number) return TRUE;
  return FALSE;
}

BOOLEAN Stored(EFI_RUNTIME_SERVICES *Runtime, const CHAR16 *Name) {
  UINTN Size = 0;
  // Anything but "not found" is a variable that exists, readable or not.
  return Runtime->GetVariable(Name, &EFI_GLOBAL_VARIABLE, nullptr, &Size, nullptr) != EFI_NOT_FOUND;
}

// The highest Boot#### that is neither stored nor named by BootOrder or
// BootNext: a listed number whose variable is gone would boot our option
// without F11 once it exists. From the top, because a platform's boot
// manager numbers its own options from 0 up by what BootOrder lists: on a
// fresh store the stock firmware put its first option over a Boot0000 kept
// outside BootOrder, and dropped the Key0000 that named it.
EFI_STATUS FreeBootNumber(const HOTKEY_SERVICES &Services, UINT16 *Number) {
  POOL_BUFFER Order(Services.Boot);
  UINTN OrderSize = 0;
  EFI_STATUS Status =
      Services.Runtime->GetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, &OrderSize, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Status = Order.Allocate(OrderSize);
    if (!EFI_ERROR(Status))
      Status = Services.Runtime->GetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, &OrderSize, Order.Get());
  }
  if (Status == EFI_NOT_FOUND) OrderSize = 0;
  else if (EFI_ERROR(Status)) return Status;
  UINT8 Next[2];
  UINTN NextSize = 0;
  if (!ReadSmall(Services.Runtime, u"BootNext", Next, sizeof(Next), &NextSize)) NextSize = 0;
  for (INT32 n = 0xFFFF; n >= 0; --n) {
    if (Listed(static_cast<const UINT8 *>(Order.Get()), OrderSize, UINT16(n)) || Listed(Next, NextSize, UINT16(n)))
      continue;
    if (!Stored(Services.Runtime, OptionName(u"Boot", UINT16(n)).Text)) {
      *Number = UINT16(n);
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

// The highest free Key####, for the same reason.
EFI_STATUS FreeKeyNumber(EFI_RUNTIME_SERVICES *Runtime, UINT16 *Number) {
  for (INT32 n = 0xFFFF; n >= 0; --n)
    if (!Stored(Runtime, OptionName(u"Key", UINT16(n)).Text)) {
      *Number = UINT16(n);
      return EFI_SUCCESS;
    }
  return EFI_OUT_OF_RESOURCES;
}
}  // namespace

UINT32 HotKeyCrc32(const VOID *Data, UINTN Size) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  UINT32 Crc = 0xFFFFFFFF;
  for (UINTN i = 0; i < Size; ++i) {
    Crc ^= Bytes[i];
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
  }
  return ~Crc;
}

BOOLEAN BuildCallerOption(const EFI_DEVICE_PATH_PROTOCOL *VolumePath, const EFI_GUID &File, HOTKEY_OPTION *Out) {
  Out->Size = 0;
  UINTN VolumeSize = VolumePath != nullptr ? BoundedPathSize(VolumePath) : 0;
  if (VolumeSize == 0) return FALSE;
  const UINTN PathSize = VolumeSize - 4 + kFvFileNodeSize + 4;
  UINT8 Header[6];
  WriteLe32(Header, kActive);
  WriteLe16(Header + 4, UINT16(PathSize));
  const UINT8 FileNode[4] = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, UINT8(kFvFileNodeSize), 0};
  const UINT8 End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  return Append(Out, Header, sizeof(Header)) && Append(Out, kDescription, sizeof(kDescription)) &&
         Append(Out, VolumePath, VolumeSize - 4) && Append(Out, FileNode, sizeof(FileNode)) &&
         Append(Out, &File, sizeof(File)) && Append(Out, End, sizeof(End));
}

EFI_STATUS RegisterRecoveryHotKey(const HOTKEY_SERVICES &Services, const EFI_DEVICE_PATH_PROTOCOL *VolumePath,
                                  const EFI_GUID &File, HOTKEY_RESULT *Result) {
  *Result = {HOTKEY_IN_PLACE, HOTKEY_NO_OPTION, HOTKEY_NO_OPTION, FALSE, FALSE};
  static HOTKEY_OPTION Option;
  if (!BuildCallerOption(VolumePath, File, &Option)) return EFI_INVALID_PARAMETER;
  const UINT32 Crc = HotKeyCrc32(Option.Data, Option.Size);

  STORE_VIEW View;
  EFI_STATUS Status = ViewStore(Services, Option, Crc, &View);
  if (EFI_ERROR(Status)) return Status;
  BOOLEAN Beyond = FALSE;
  const F11_KEY *Other = OtherKey(View, Crc, &Beyond);
  const F11_KEY *Ours = LeadingKey(View, Crc);
  if (Ours != nullptr && Other == nullptr && !Beyond) {
    *Result = {HOTKEY_IN_PLACE, View.OurBoot, Ours->Number, FALSE, FALSE};
    return EFI_SUCCESS;
  }
  if (Other != nullptr || Beyond) {
    // Another binding of F11 is the platform's choice, even a broken one.
    // One the platform made after ours would lose to ours on the stock
    // firmware: take ours back (the key only; the target is reused should
    // F11 come free again).
    for (UINTN i = 0; i < View.F11Count; ++i) {
      if (!Leads(View, View.F11[i], Crc)) continue;
      Status = Services.Runtime->SetVariable(OptionName(u"Key", View.F11[i].Number).Text, &EFI_GLOBAL_VARIABLE, 0, 0,
                                             nullptr);
      if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
    }
    *Result = {Ours != nullptr ? HOTKEY_YIELDED : HOTKEY_F11_TAKEN, HOTKEY_NO_OPTION,
               Other != nullptr ? Other->Number : HOTKEY_NO_OPTION, FALSE, FALSE};
    return EFI_SUCCESS;
  }

  UINT16 BootNumber = View.OurBoot;
  if (!View.HaveOurBoot) {
    Status = FreeBootNumber(Services, &BootNumber);
    if (EFI_ERROR(Status)) return Status;
  }
  UINT16 KeyNumber;
  Status = FreeKeyNumber(Services.Runtime, &KeyNumber);
  if (EFI_ERROR(Status)) return Status;

  const NAME BootName = OptionName(u"Boot", BootNumber);
  if (!View.HaveOurBoot) {
    Status = Services.Runtime->SetVariable(BootName.Text, &EFI_GLOBAL_VARIABLE, kAttributes, Option.Size, Option.Data);
    if (EFI_ERROR(Status)) return Status;
  }
  UINT8 Key[F11_KEY_OPTION_SIZE];
  BuildF11KeyOption(Crc, BootNumber, Key);
  Status = Services.Runtime->SetVariable(OptionName(u"Key", KeyNumber).Text, &EFI_GLOBAL_VARIABLE, kAttributes,
                                         sizeof(Key), Key);
  if (EFI_ERROR(Status)) {
    // A target no key leads to would only sit in the store.
    if (!View.HaveOurBoot) Services.Runtime->SetVariable(BootName.Text, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
    return Status;
  }
  *Result = {HOTKEY_REGISTERED, BootNumber, KeyNumber, BOOLEAN(!View.HaveOurBoot), TRUE};
  return EFI_SUCCESS;
}
