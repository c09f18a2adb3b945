// Adding string packages to the platform's HII database and fetching their
// texts in the language that suits PlatformLang best. Every text returned is
// a new pool buffer owned by the caller; every failure gives NULL and leaves
// nothing allocated.
#pragma once

#include "uefi/protocols/hii_package.h"

// Arrays in the form of MessagePackageData; the first NULL ends them.
EFI_HII_HANDLE AddMessagePackageList(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle,
                                     const UINT8 *const *Arrays);

// Adds the packages of the arrays, in order, as one package list named
// PackageListGuid (DeviceHandle may be NULL). The caller removes the list
// with the HII database's RemovePackageList.
// Called as AddMessagePackages(Guid, DeviceHandle, Array, ..., NULL).
template <typename... Arrays>
EFI_HII_HANDLE AddMessagePackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle,
                                  const Arrays &...PackageArrays) {
  // The NULL appended here keeps the walk bounded even when a caller forgets its own.
  const UINT8 *const List[] = {PackageArrays..., nullptr};
  return AddMessagePackageList(PackageListGuid, DeviceHandle, List);
}

// The ';'-separated tags of the list's string packages, terminated.
CHAR8 *ListPackageLanguages(EFI_HII_HANDLE HiiHandle);

// The text of StringId in the best of: Language (may be NULL), PlatformLang,
// the list's first language.
EFI_STRING GetPackageString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8 *Language);

// As GetPackageString without a language; when that finds nothing, the
// en-US text.
EFI_STRING GetMessageText(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId);
