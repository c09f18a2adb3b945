// The HII database and string protocols. NewPackageList reads the package
// list it is handed by the HII rules, on its own and bounded by the list's
// bytes: a list it cannot read fails the test with the reason, so the
// driver's string packages are checked by a reader that shares nothing with
// the code that wrote them. GetLanguages and GetString then answer from what
// was read, with the size protocol of the standard. Both protocols sit on
// one handle, installed when a test asks for them. The members not simulated
// fail the test when called.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/protocols/hii_database.h"
#include "uefi/protocols/hii_string.h"

namespace hostfw {

class HandleDatabase;
class PoolLedger;

struct HiiStringPackage {
  std::string Language;
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  EFI_STRING_ID LanguageName;
  std::map<EFI_STRING_ID, std::u16string> Strings;
};

struct HiiPackageList {
  EFI_GUID Guid;
  UINT32 PackageLength;
  std::vector<UINT8> PackageTypes;  // in list order, the end package included
  std::vector<HiiStringPackage> StringPackages;
};

// Reads `size` bytes as a package list (header, packages, end package). The
// string blocks read are END, STRING_UCS2, STRINGS_UCS2, SKIP1 and SKIP2;
// any other block is refused as not simulated. On failure returns nullopt
// and sets *error.
std::optional<HiiPackageList> ParsePackageList(const UINT8 *bytes, size_t size, std::string *error);

// A test-side string package in the form the driver's message functions take
// (a UINT32 length of the whole array, then the package): text i is string id
// i + 1; a nullopt text leaves its id out (a SKIP1 block).
std::vector<UINT8> StringPackageArray(std::string_view language,
                                      const std::vector<std::optional<std::u16string>> &texts);

struct HiiListEntry {
  HiiPackageList List;
  EFI_HANDLE DriverHandle;
  bool Live;  // not removed yet
};

class Hii {
 public:
  Hii(HandleDatabase &handles, PoolLedger &pool) : handles_(handles), pool_(pool) {}
  Hii(const Hii &) = delete;
  Hii &operator=(const Hii &) = delete;

  void Install();

  // Every list the database took, in order, removed ones included.
  const std::deque<HiiListEntry> &Lists() const { return lists_; }
  size_t LiveCount() const;
  const HiiPackageList *Find(EFI_HII_HANDLE handle) const;  // live lists only

  // UEFI semantics of the members.
  EFI_STATUS NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE driver, EFI_HII_HANDLE *handle);
  EFI_STATUS RemovePackageList(EFI_HII_HANDLE handle);
  EFI_STATUS GetLanguages(EFI_HII_HANDLE handle, CHAR8 *languages, UINTN *size) const;
  EFI_STATUS GetString(const CHAR8 *language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING string,
                       UINTN *size) const;

  EFI_HII_DATABASE_PROTOCOL Database{};
  EFI_HII_STRING_PROTOCOL String{};

 private:
  HandleDatabase &handles_;
  PoolLedger &pool_;
  // An entry's address is its HII handle; entries are never erased, so a
  // removed list's handle is told apart from a live one.
  std::deque<HiiListEntry> lists_;
};

}  // namespace hostfw
