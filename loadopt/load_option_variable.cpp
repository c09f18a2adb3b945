#include "loadopt/load_option_variable.h"

#include "core/memory.h"
#include "core/pool.h"
#include "core/services.h"
#include "core/variable.h"
#include "devpath/device_path.h"
#include "uefi/guids.h"
#include "uefi/protocols/variable_write_lock.h"

namespace {

constexpr UINTN ATTRIBUTES_OFFSET = 0;
constexpr UINTN FILE_PATH_LIST_LENGTH_OFFSET = 4;
constexpr UINTN DESCRIPTION_OFFSET = 6;
constexpr UINTN TRAILER_SIZE = sizeof(LOAD_OPTION_VENDOR_TAG);
constexpr UINTN FIXED_SIZE = DESCRIPTION_OFFSET + TRAILER_SIZE;
constexpr UINTN DIGITS = 4;
constexpr UINT32 NON_VOLATILE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 VOLATILE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr CHAR16 EMPTY_DESCRIPTION[] = u"";

UINTN WStrLength(const CHAR16 *String) { return WStrSize(String) / sizeof(CHAR16) - 1; }

// Upper-case hex digit value, or -1: lower case is not a valid name.
int HexDigitValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

BOOLEAN FindTypeByPrefix(const CHAR16 *Name, UINTN PrefixLength, LOAD_OPTION_TYPE *Type) {
  for (LOAD_OPTION_TYPE t = 0; t < LOAD_OPTION_TYPE_COUNT; ++t) {
    const CHAR16 *Entry = LoadOptionTypeNames[t];
    if (WStrLength(Entry) == PrefixLength && WStrNCompare(Name, Entry, PrefixLength) == 0) {
      *Type = t;
      return TRUE;
    }
  }
  // A name that only begins with a prefix (BootXY0001) is read as that type.
  for (LOAD_OPTION_TYPE t = 0; t < LOAD_OPTION_TYPE_COUNT; ++t) {
    const CHAR16 *Entry = LoadOptionTypeNames[t];
    if (WStrNCompare(Name, Entry, WStrLength(Entry)) == 0) {
      *Type = t;
      return TRUE;
    }
  }
  return FALSE;
}

// Bytes of the description from offset 6 up to and including its terminator,
// or 0 when no terminator lies within the data.
UINTN DescriptionSize(const UINT8 *Bytes, UINTN Size) {
  for (UINTN Offset = DESCRIPTION_OFFSET; Offset + sizeof(CHAR16) <= Size; Offset += sizeof(CHAR16))
    if (ReadLe16(Bytes + Offset) == 0) return Offset + sizeof(CHAR16) - DESCRIPTION_OFFSET;
  return 0;
}

}  // namespace

BOOLEAN FormatLoadOptionVariableName(CHAR16 *Buffer, LOAD_OPTION_TYPE OptionType, UINTN OptionNumber) {
  Buffer[0] = 0;
  if (OptionType >= LOAD_OPTION_TYPE_COUNT || OptionNumber > 0xFFFF) return FALSE;
  constexpr CHAR16 HEX[] = u"0123456789ABCDEF";
  const CHAR16 *Prefix = LoadOptionTypeNames[OptionType];
  UINTN i = 0;
  for (; Prefix[i] != 0; ++i) Buffer[i] = Prefix[i];
  for (UINTN d = 0; d < DIGITS; ++d) Buffer[i + d] = HEX[(OptionNumber >> (4 * (DIGITS - 1 - d))) & 0xF];
  Buffer[i + DIGITS] = 0;
  return TRUE;
}

EFI_STATUS WriteLoadOptionVariable(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->FilePath == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  if (!FormatLoadOptionVariableName(Name, Option->OptionType, Option->OptionNumber)) return EFI_INVALID_PARAMETER;
  // The list length is a 16-bit field: a longer path cannot be stored, and a
  // malformed one (size 0) would make a variable no reader accepts.
  const UINTN L = DevPathSize(Option->FilePath);
  if (L == 0 || L > 0xFFFF) return EFI_INVALID_PARAMETER;
  const UINTN N = Option->OptionalDataSize;
  if (N != 0 && Option->OptionalData == nullptr) return EFI_INVALID_PARAMETER;

  const CHAR16 *Description = Option->Description != nullptr ? Option->Description : EMPTY_DESCRIPTION;
  const UINTN D = WStrSize(Description);
  PoolPtr<UINT8> Buffer(static_cast<UINT8 *>(PoolAlloc(FIXED_SIZE + D + L + N)));
  if (!Buffer) return EFI_OUT_OF_RESOURCES;

  UINT8 *p = Buffer.Get();
  WriteLe32(p + ATTRIBUTES_OFFSET, Option->Attributes);
  WriteLe16(p + FILE_PATH_LIST_LENGTH_OFFSET, UINT16(L));
  p += DESCRIPTION_OFFSET;
  // The terminator is written, not copied: a description longer than the
  // string walk allows has none within the bytes counted.
  MemCopy(p, Description, D - sizeof(CHAR16));
  WriteLe16(p + D - sizeof(CHAR16), 0);
  p += D;
  MemCopy(p, Option->FilePath, L);
  p += L;
  if (N != 0) MemCopy(p, Option->OptionalData, N);
  p += N;
  WriteLe32(p, Option->VendorTag.VendorAttributes);
  WriteLe32(p + 4, LOAD_OPTION_VENDOR_SIGNATURE);

  UINT32 Attributes = NON_VOLATILE_ATTRIBUTES;
  if (Option->OptionType == LOAD_OPTION_TYPE_PLATFORM_RECOVERY) {
    VARIABLE_WRITE_LOCK_PROTOCOL *Lock = nullptr;
    if (!EFI_ERROR(BootServices->LocateProtocol(&VARIABLE_WRITE_LOCK_PROTOCOL_GUID, nullptr,
                                                reinterpret_cast<VOID **>(&Lock))) &&
        Lock != nullptr)
      Lock->LockVariable(Lock, Name, &EFI_GLOBAL_VARIABLE);
    Attributes = VOLATILE_ATTRIBUTES;
  }
  return RuntimeServices->SetVariable(Name, &EFI_GLOBAL_VARIABLE, Attributes, FIXED_SIZE + D + L + N, Buffer.Get());
}

BOOLEAN ParseLoadOptionVariableName(const CHAR16 *VariableName, LOAD_OPTION_TYPE *OptionType, UINT16 *OptionNumber) {
  if (VariableName == nullptr) return FALSE;
  const UINTN Length = WStrLength(VariableName);
  if (Length <= DIGITS) return FALSE;
  LOAD_OPTION_TYPE Type = 0;
  if (!FindTypeByPrefix(VariableName, Length - DIGITS, &Type)) return FALSE;
  UINT16 Number = 0;
  for (UINTN i = Length - DIGITS; i < Length; ++i) {
    const int Digit = HexDigitValue(VariableName[i]);
    if (Digit < 0) return FALSE;
    Number = UINT16(Number << 4 | Digit);
  }
  if (OptionType != nullptr) *OptionType = Type;
  if (OptionNumber != nullptr) *OptionNumber = Number;
  return TRUE;
}

BOOLEAN IsValidLoadOptionVariable(const VOID *Data, UINTN Size) {
  if (Data == nullptr || Size < DESCRIPTION_OFFSET + 1) return FALSE;
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);

  const UINTN D = DescriptionSize(Bytes, Size);
  if (D == 0) return FALSE;
  const UINTN L = ReadLe16(Bytes + FILE_PATH_LIST_LENGTH_OFFSET);
  if (L == 0) return FALSE;
  if (DESCRIPTION_OFFSET + D + L > Size) return FALSE;

  const UINT8 *List = Bytes + DESCRIPTION_OFFSET + D;
  UINTN Total = 0;
  for (;;) {
    if (Total + END_NODE_LENGTH > L) return FALSE;
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(List + Total);
    const UINTN Length = DevPathNodeLength(Node);
    Total += Length;
    if (Total > L) return FALSE;
    if (DevPathIsEndEntire(Node)) return Total != 0;
    if (Length == 0) return FALSE;
  }
}

EFI_STATUS ParseLoadOptionVariable(const VOID *Data, UINTN Size, LOAD_OPTION_VARIABLE_FIELDS *Fields) {
  if (Data == nullptr || !IsValidLoadOptionVariable(Data, Size)) return LOAD_OPTION_INVALID;
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  const UINTN D = DescriptionSize(Bytes, Size);
  const UINTN L = ReadLe16(Bytes + FILE_PATH_LIST_LENGTH_OFFSET);
  const UINTN PathEnd = DESCRIPTION_OFFSET + D + L;

  // The trailer needs its own 8 bytes after the path list; "ZEVL" closing a
  // shorter tail is optional data that happens to end that way.
  const BOOLEAN HasTag =
      Size - PathEnd >= TRAILER_SIZE && ReadLe32(Bytes + Size - 4) == LOAD_OPTION_VENDOR_SIGNATURE;
  const UINTN DataSize = Size - PathEnd - (HasTag ? TRAILER_SIZE : 0);
  // The optional data size is a 32-bit field of the record.
  if (DataSize > 0xFFFFFFFF) return LOAD_OPTION_INVALID;

  Fields->Attributes = ReadLe32(Bytes + ATTRIBUTES_OFFSET);
  Fields->Description = reinterpret_cast<const CHAR16 *>(Bytes + DESCRIPTION_OFFSET);
  Fields->FilePath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + DESCRIPTION_OFFSET + D);
  Fields->OptionalData = DataSize != 0 ? Bytes + PathEnd : nullptr;
  Fields->OptionalDataSize = UINT32(DataSize);
  Fields->HasVendorTag = HasTag;
  Fields->VendorTag = {HasTag ? ReadLe32(Bytes + Size - TRAILER_SIZE) : 0, HasTag ? LOAD_OPTION_VENDOR_SIGNATURE : 0};
  return EFI_SUCCESS;
}

EFI_STATUS ReadLoadOptionVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, BOOT_LOAD_OPTION *Option) {
  if (VariableName == nullptr || VendorGuid == nullptr || Option == nullptr) return EFI_INVALID_PARAMETER;
  LOAD_OPTION_TYPE Type = 0;
  UINT16 Number = 0;
  if (!ParseLoadOptionVariableName(VariableName, &Type, &Number)) return EFI_INVALID_PARAMETER;

  PoolPtr<UINT8> Data;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVariableAlloc(VariableName, VendorGuid, reinterpret_cast<VOID **>(Data.OutPtr()), &Size);
  // Only a variable that is not there is reported as missing; a read that
  // failed for want of pool or through the device says nothing about the
  // stored option, and its status is passed on so no caller deletes it. The
  // firmware answering the very status of invalid bytes is passed on as a
  // device error.
  if (EFI_ERROR(Status)) return Status == LOAD_OPTION_INVALID ? EFI_DEVICE_ERROR : Status;
  // A variable read without bytes has no room for a description.
  LOAD_OPTION_VARIABLE_FIELDS Fields;
  Status = ParseLoadOptionVariable(Data.Get(), Size, &Fields);
  if (Status != EFI_SUCCESS) return Status;
  return InitializeLoadOption(Option, Number, Type, Fields.Attributes, Fields.Description, Fields.FilePath,
                              Fields.OptionalData, Fields.OptionalDataSize,
                              Fields.HasVendorTag ? &Fields.VendorTag : nullptr);
}
