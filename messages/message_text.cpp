#include "messages/message_text.h"

#include "core/debug_log.h"
#include "core/memory.h"
#include "core/pool.h"
#include "core/services.h"
#include "core/variable.h"
#include "messages/language_match.h"
#include "messages/string_package.h"
#include "uefi/guids.h"
#include "uefi/protocols/hii_database.h"
#include "uefi/protocols/hii_string.h"

namespace {

// Bytes of the end package that closes a package list: length 4, type END.
constexpr UINTN END_PACKAGE_SIZE = sizeof(EFI_HII_PACKAGE_HEADER);

// PlatformLang as a terminated text. The variable's bytes need not end in a
// terminator, and matching reads the tag as a string, so it reads a copy one
// byte longer than the value. NULL when there is no value.
CHAR8 *ReadPlatformLang() {
  VOID *Value = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(ReadVariableAlloc(u"PlatformLang", &EFI_GLOBAL_VARIABLE, &Value, &Size))) return nullptr;
  VOID *Terminated = PoolRealloc(Size, Size + 1, Value);
  if (Terminated == nullptr) PoolFree(Value);
  return static_cast<CHAR8 *>(Terminated);
}

}  // namespace

EFI_HII_HANDLE AddMessagePackageList(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle,
                                     const UINT8 *const *Arrays) {
  if (Arrays[0] == nullptr || HiiDatabase == nullptr) return nullptr;
  UINTN PackagesSize = 0;
  for (const UINT8 *const *Array = Arrays; *Array != nullptr; ++Array) {
    const UINT32 Stored = ReadLe32(*Array);
    // A length that does not even cover its own field would wrap the sum.
    if (Stored < PACKAGE_ARRAY_LENGTH_SIZE) return nullptr;
    PackagesSize += Stored - PACKAGE_ARRAY_LENGTH_SIZE;
  }
  if (PackagesSize == 0) return nullptr;

  const UINTN ListSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + PackagesSize + END_PACKAGE_SIZE;
  PoolPtr<UINT8> List(static_cast<UINT8 *>(PoolAllocZero(ListSize)));
  if (!List) return nullptr;
  MemCopy(List.Get() + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageListGuid), PackageListGuid, sizeof(EFI_GUID));
  WriteLe32(List.Get() + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), UINT32(ListSize));
  UINT8 *Next = List.Get() + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (const UINT8 *const *Array = Arrays; *Array != nullptr; ++Array) {
    const UINTN Size = ReadLe32(*Array) - PACKAGE_ARRAY_LENGTH_SIZE;
    MemCopy(Next, *Array + PACKAGE_ARRAY_LENGTH_SIZE, Size);
    Next += Size;
  }
  const UINT8 EndPackage[END_PACKAGE_SIZE] = {UINT8(END_PACKAGE_SIZE), 0, 0, EFI_HII_PACKAGE_END};
  MemCopy(Next, EndPackage, sizeof EndPackage);

  EFI_HII_HANDLE Handle = nullptr;
  if (EFI_ERROR(HiiDatabase->NewPackageList(HiiDatabase, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.Get()),
                                            DeviceHandle, &Handle)))
    Handle = nullptr;
  return Handle;
}

CHAR8 *ListPackageLanguages(EFI_HII_HANDLE HiiHandle) {
  if (HiiString == nullptr) return nullptr;
  CHAR8 Probe = 0;
  UINTN Size = 0;
  if (HiiString->GetLanguages(HiiString, HiiHandle, &Probe, &Size) != EFI_BUFFER_TOO_SMALL) return nullptr;
  // One byte beyond the reported size keeps the list terminated for the
  // matching that reads it, whatever the firmware writes.
  PoolPtr<CHAR8> Languages(static_cast<CHAR8 *>(PoolAllocZero(Size + 1)));
  if (!Languages || EFI_ERROR(HiiString->GetLanguages(HiiString, HiiHandle, Languages.Get(), &Size))) return nullptr;
  return Languages.Release();
}

EFI_STRING GetPackageString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8 *Language) {
  PoolPtr<CHAR8> Supported(ListPackageLanguages(HiiHandle));
  if (!Supported) return nullptr;
  PoolPtr<CHAR8> PlatformLang(ReadPlatformLang());
  // The supported list comes last, so any list with a language yields one: its first.
  PoolPtr<CHAR8> Chosen(MatchBestLanguage(Supported.Get(), FALSE, Language != nullptr ? Language : "",
                                          PlatformLang ? PlatformLang.Get() : "", Supported.Get(), nullptr));
  RL_LOG("message ", StringId, ": language ", Chosen.Get(), " (PlatformLang ", PlatformLang.Get(), ")");
  if (!Chosen) return nullptr;

  CHAR16 Probe = 0;
  UINTN Size = 0;
  if (HiiString->GetString(HiiString, Chosen.Get(), HiiHandle, StringId, &Probe, &Size, nullptr) !=
      EFI_BUFFER_TOO_SMALL)
    return nullptr;
  PoolPtr<CHAR16> Text(static_cast<CHAR16 *>(PoolAllocZero(Size)));
  if (!Text || EFI_ERROR(HiiString->GetString(HiiString, Chosen.Get(), HiiHandle, StringId, Text.Get(), &Size, nullptr)))
    return nullptr;
  return Text.Release();
}

EFI_STRING GetMessageText(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId) {
  EFI_STRING Text = GetPackageString(HiiHandle, StringId, nullptr);
  return Text != nullptr ? Text : GetPackageString(HiiHandle, StringId, "en-US");
}
