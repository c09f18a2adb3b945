// EFI_HII_STRING_PROTOCOL: strings and languages of the HII package lists.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"
#include "uefi/protocols/hii_package.h"

// Declares the calls that add, read and replace strings in an installed HII package list and that
// report its languages. A string is picked by package list handle, string ID and language tag
// together, so the ID that NewString returns is what GetString and SetString later take. The
// language calls supply tags that can be used as the Language argument.
struct EFI_HII_STRING_PROTOCOL;
// Font information is never asked for; the record stays opaque.
struct EFI_FONT_INFO;

constexpr EFI_GUID EFI_HII_STRING_PROTOCOL_GUID = MakeGuid("0FD96974-23AA-4CDC-B9CB-98D17750322A");

// StringId is an output here, while GetString and SetString take the ID by value.
typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID *StringId, const CHAR8 *Language,
                                               const CHAR16 *LanguageName, const CHAR16 *String,
                                               const EFI_FONT_INFO *StringFontInfo);
// StringSize is in bytes; EFI_BUFFER_TOO_SMALL reports the size needed.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_STRING)(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                               EFI_STRING String, UINTN *StringSize,
                                               EFI_FONT_INFO **StringFontInfo);
// PackageList comes before Language here, but GetString has Language first.
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID StringId, const CHAR8 *Language, const CHAR16 *String,
                                               const EFI_FONT_INFO *StringFontInfo);
// Languages receives the ';'-separated ASCII tags; LanguagesSize is in bytes.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                  CHAR8 *Languages, UINTN *LanguagesSize);
// Returns the secondary languages that belong to one primary language; the size argument is in
// bytes and both input and output, as in GetLanguages.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_2ND_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This,
                                                      EFI_HII_HANDLE PackageList, const CHAR8 *PrimaryLanguage,
                                                      CHAR8 *SecondaryLanguages, UINTN *SecondaryLanguagesSize);

// The member order is the binary contract: five 8-byte pointers make 40 bytes, with GetLanguages
// in slot 3 at offset 24.
struct EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING NewString;
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, GetString) == 8);
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, GetLanguages) == 24);
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40);
