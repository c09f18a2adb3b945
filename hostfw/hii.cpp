/*
 * Turns HII package lists into parsed copies and answers the database and string protocols from
 * those copies. A protocol call enters through a thunk, which hands Serve an argument text and a
 * lambda calling the matching Hii method. NewPackageList runs ParsePackageList, which passes
 * string packages on to ParseStringPackage, and stores the result in lists_; the later calls find
 * it again by its handle. Install has to run first, since it fills the protocol tables and
 * publishes them. StringPackageArray works in the opposite direction and builds a package from
 * texts.
 */
#include "hostfw/hii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "hostfw/handles.h"
#include "hostfw/platform.h"
#include "hostfw/pool.h"
#include "hostfw/stubs.h"
#include "hostfw/text.h"

namespace hostfw {
namespace {

// Longest language tag read from a driver-supplied pointer.
constexpr size_t kMaxLanguageTag = 256;
constexpr size_t kListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr size_t kPackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);

// Little-endian field of `n` bytes at `at`; the caller has checked the range.
UINT32 Le(const UINT8 *p, size_t at, size_t n) {
  UINT32 v = 0;
  // Runs from the last byte down to the first, so the bytes 34 12 give 0x1234 whatever the
  // alignment of p.
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[at + i];
  return v;
}

// Compares by subtraction because at + n could wrap around; at <= size is tested first so that
// size - at cannot. With size 12 and at 10, n = 2 fits and n = 3 does not.
bool Fits(size_t at, size_t n, size_t size) { return at <= size && n <= size - at; }

std::string Hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// A zero-terminated UCS-2 string at *at, within `size`; *at moves past it.
bool ReadUcs2(const UINT8 *p, size_t size, size_t *at, std::u16string *out) {
  // On false, less than one whole character is left and *out holds the partial text, so the caller
  // has to drop it.
  for (; Fits(*at, 2, size); *at += 2) {
    const char16_t c = char16_t(Le(p, *at, 2));
    if (c == 0) {
      *at += 2;
      return true;
    }
    out->push_back(c);
  }
  return false;
}

std::optional<HiiStringPackage> ParseStringPackage(const UINT8 *p, size_t size, std::string *error) {
  // Has to come before the field reads below, which do not check the range themselves.
  if (size < SIZE_OF_EFI_HII_STRING_PACKAGE_HDR + 1) {
    *error = "shorter than its header";
    return std::nullopt;
  }
  HiiStringPackage package;
  package.HdrSize = Le(p, offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize), 4);
  package.StringInfoOffset = Le(p, offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset), 4);
  package.LanguageName = EFI_STRING_ID(Le(p, offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName), 2));
  // The 2 stands for at least one tag character and the terminator, so an empty tag is refused.
  // The upper bound keeps the tag loop and the terminator test inside the package.
  if (package.HdrSize < SIZE_OF_EFI_HII_STRING_PACKAGE_HDR + 2 || package.HdrSize > size) {
    *error = "HdrSize " + std::to_string(package.HdrSize) + " does not hold a language tag within the package";
    return std::nullopt;
  }
  // The tag fills the header up to its terminator, the header's last byte.
  for (size_t i = SIZE_OF_EFI_HII_STRING_PACKAGE_HDR; i + 1 < package.HdrSize; ++i) {
    const UINT8 c = p[i];
    // A zero byte fails here too, so a tag that ends before the header does is refused. The
    // semicolon is refused because GetLanguages uses it to separate tags.
    if (c <= ' ' || c > '~' || c == ';') {
      *error = "language tag byte " + Hex(c) + " at offset " + std::to_string(i);
      return std::nullopt;
    }
    package.Language.push_back(char(c));
  }
  if (p[package.HdrSize - 1] != 0) {
    *error = "language tag is not terminated at the end of the header";
    return std::nullopt;
  }
  // A gap between header and blocks is accepted, but blocks that overlap the header are not. At
  // least one byte must remain for a block type.
  if (package.StringInfoOffset < package.HdrSize || package.StringInfoOffset >= size) {
    *error = "StringInfoOffset " + std::to_string(package.StringInfoOffset) + " outside the string blocks";
    return std::nullopt;
  }

  size_t at = package.StringInfoOffset;
  // Ids are not stored in the package but counted from 1 while walking the blocks, so a block that
  // is misread shifts the ids of the strings after it.
  UINT32 id = 1;
  for (;;) {
    // Tested between blocks only. A STRINGS_UCS2 block that passes the limit inside its own loop
    // is caught on the next round, and the strings stored under wrapped ids go away with the
    // refused package.
    if (id > 0xFFFF) {
      *error = "string ids run past 0xFFFF";
      return std::nullopt;
    }
    if (at >= size) {
      *error = "no END block";
      return std::nullopt;
    }
    const size_t blockAt = at;
    const UINT8 type = p[at++];
    UINT32 count = 1;
    switch (type) {
      case EFI_HII_SIBT_END:
        // END must be the package's last byte, which also catches a package length that is too
        // large.
        if (at != size) {
          *error = std::to_string(size - at) + " bytes after the END block";
          return std::nullopt;
        }
        // Can only be checked here, because the string that names the language may stand in any
        // block.
        if (package.Strings.count(package.LanguageName) == 0) {
          *error = "LanguageName " + std::to_string(package.LanguageName) + " names no string of the package";
          return std::nullopt;
        }
        return package;
      case EFI_HII_SIBT_SKIP1:
      case EFI_HII_SIBT_SKIP2: {
        const size_t n = type == EFI_HII_SIBT_SKIP1 ? 1 : 2;
        if (!Fits(at, n, size)) {
          *error = "SKIP block at offset " + std::to_string(blockAt) + " cut off";
          return std::nullopt;
        }
        // Skipped ids get no entry in Strings, so looking them up finds nothing. At id 2, a SKIP
        // count of 3 makes the next string id 5.
        id += Le(p, at, n);
        at += n;
        continue;
      }
      case EFI_HII_SIBT_STRINGS_UCS2:
        if (!Fits(at, 2, size)) {
          *error = "STRINGS_UCS2 block at offset " + std::to_string(blockAt) + " cut off";
          return std::nullopt;
        }
        // A count of 0 is accepted and leaves the id as it was. The shared loop below then reads
        // as many strings as the count says, or one for STRING_UCS2.
        count = Le(p, at, 2);
        at += 2;
        [[fallthrough]];
      case EFI_HII_SIBT_STRING_UCS2:
        // An empty text is still stored, so its id exists, unlike a skipped one.
        for (UINT32 i = 0; i < count; ++i, ++id) {
          std::u16string text;
          if (!ReadUcs2(p, size, &at, &text)) {
            *error = "string " + std::to_string(id) + " is not terminated within the package";
            return std::nullopt;
          }
          package.Strings[EFI_STRING_ID(id)] = std::move(text);
        }
        continue;
      // Without knowing the block's layout the reader cannot tell where the next block starts, so
      // it has to stop here.
      default:
        *error = "block type " + Hex(type) + " at offset " + std::to_string(blockAt) + " is not simulated";
        return std::nullopt;
    }
  }
}

// Compares whole tags without regard to case: "EN-us" matches "en-US", but "en" does not. The
// casts are needed because tolower is undefined for negative char values.
bool SameTag(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The text serves both for the argument text of a call and for the comparison in GetString, which
// refuses a null pointer before it gets here. The limit stops the read when no terminator turns
// up.
std::string ReadTag(const CHAR8 *s) {
  std::string out;
  if (s == nullptr) return "(null)";
  for (size_t i = 0; i < kMaxLanguageTag && s[i] != 0; ++i) out.push_back(s[i]);
  return out;
}

std::string ListGuidArg(const EFI_HII_PACKAGE_LIST_HEADER *list) {
  return list == nullptr ? "(null)" : GuidText(list->PackageListGuid);
}

// Thunks. The protocols are reached only through the platform alive, so a
// call with a foreign This fails the test.
EFI_STATUS EFIAPI NewPackageListThunk(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *List,
                                      EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  return Serve("HiiDatabase.NewPackageList", ListGuidArg(List), [&](Platform &p) {
    EXPECT_EQ(This, &p.hii.Database);
    return p.hii.NewPackageList(List, DriverHandle, Handle);
  });
}

EFI_STATUS EFIAPI RemovePackageListThunk(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  // Looked up before the removal, while Find still returns the list. A handle that is foreign or
  // already removed is shown as "(unknown)".
  const HiiPackageList *list = Platform::Current().hii.Find(Handle);
  return Serve("HiiDatabase.RemovePackageList", list ? GuidText(list->Guid) : "(unknown)", [&](Platform &p) {
    EXPECT_EQ(This, &p.hii.Database);
    return p.hii.RemovePackageList(Handle);
  });
}

EFI_STATUS EFIAPI GetLanguagesThunk(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                    CHAR8 *Languages, UINTN *LanguagesSize) {
  return Serve("HiiString.GetLanguages", "", [&](Platform &p) {
    EXPECT_EQ(This, &p.hii.String);
    return p.hii.GetLanguages(PackageList, Languages, LanguagesSize);
  });
}

EFI_STATUS EFIAPI GetStringThunk(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                 EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                 UINTN *StringSize, EFI_FONT_INFO **StringFontInfo) {
  return Serve("HiiString.GetString", ReadTag(Language) + " " + std::to_string(StringId), [&](Platform &p) {
    EXPECT_EQ(This, &p.hii.String);
    // Returns before the lookup, so the caller's buffer and size stay untouched.
    if (StringFontInfo != nullptr) {
      ADD_FAILURE() << "HiiString.GetString: font information is not simulated";
      return EFI_UNSUPPORTED;
    }
    return p.hii.GetString(Language, PackageList, StringId, String, StringSize);
  });
}

}  // namespace

std::optional<HiiPackageList> ParsePackageList(const UINT8 *bytes, size_t size, std::string *error) {
  if (size < kListHeaderSize) {
    *error = "shorter than the package list header";
    return std::nullopt;
  }
  HiiPackageList list;
  // Copied out as bytes because the input need not be aligned for an EFI_GUID.
  std::memcpy(&list.Guid, bytes + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageListGuid), sizeof list.Guid);
  list.PackageLength = Le(bytes, offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), 4);
  // The smallest list is its header and one package header, 20 + 4 = 24 bytes. PackageLength may
  // be below size; from here on it is the bound, and bytes behind it are ignored.
  if (list.PackageLength < kListHeaderSize + kPackageHeaderSize || list.PackageLength > size) {
    *error = "PackageLength " + std::to_string(list.PackageLength) + " does not fit the " + std::to_string(size) +
             " bytes of the list";
    return std::nullopt;
  }
  for (size_t at = kListHeaderSize;;) {
    if (!Fits(at, kPackageHeaderSize, list.PackageLength)) {
      *error = "no end package";
      return std::nullopt;
    }
    // A package header packs a 24-bit length and an 8-bit type into four bytes, hence the read of
    // three bytes.
    const size_t length = Le(bytes, at, 3);
    const UINT8 type = bytes[at + offsetof(EFI_HII_PACKAGE_HEADER, Type)];
    // The lower bound also guarantees progress: a length of 0 would keep the loop on the same
    // package forever.
    if (length < kPackageHeaderSize || !Fits(at, length, list.PackageLength)) {
      *error = "package at offset " + std::to_string(at) + " has length " + std::to_string(length);
      return std::nullopt;
    }
    list.PackageTypes.push_back(type);
    if (type == EFI_HII_PACKAGE_END) {
      // With a string package of 60 bytes at offset 20, the end package sits at 80 and
      // PackageLength has to be 84.
      if (length != kPackageHeaderSize || at + length != list.PackageLength) {
        *error = "end package of length " + std::to_string(length) + " at offset " + std::to_string(at) +
                 " does not close the list";
        return std::nullopt;
      }
      return list;
    }
    // The parser sees this package's bytes alone, so its offsets count from the package start and
    // it cannot run into the next one. Packages of other types are recorded by type and stepped
    // over.
    if (type == EFI_HII_PACKAGE_STRINGS) {
      std::string why;
      auto package = ParseStringPackage(bytes + at, length, &why);
      if (!package) {
        *error = "string package at offset " + std::to_string(at) + ": " + why;
        return std::nullopt;
      }
      list.StringPackages.push_back(std::move(*package));
    }
    at += length;
  }
}

std::vector<UINT8> StringPackageArray(std::string_view language,
                                      const std::vector<std::optional<std::u16string>> &texts) {
  std::vector<UINT8> package(SIZE_OF_EFI_HII_STRING_PACKAGE_HDR, 0);
  package.insert(package.end(), language.begin(), language.end());
  package.push_back(0);
  // Taken before the first block is appended, so it is both the header size and the offset of the
  // string blocks.
  const UINT32 headerSize = UINT32(package.size());
  for (const auto &text : texts) {
    // A SKIP1 block with count 1 uses up the id, so the texts after it keep their numbers.
    if (!text) {
      package.insert(package.end(), {EFI_HII_SIBT_SKIP1, 1});
      continue;
    }
    package.push_back(EFI_HII_SIBT_STRING_UCS2);
    const std::vector<UINT8> bytes = U16Bytes(*text);
    package.insert(package.end(), bytes.begin(), bytes.end());
  }
  package.push_back(EFI_HII_SIBT_END);
  // The counterpart of Le: writes the low n bytes of v, lowest first, over bytes that already
  // exist.
  auto put = [](std::vector<UINT8> &out, size_t at, UINT32 v, size_t n) {
    for (size_t i = 0; i < n; ++i) out[at + i] = UINT8(v >> (8 * i));
  };
  // Waits until END is appended, so the length covers the whole package. Three bytes are written
  // because the fourth is the type.
  put(package, 0, UINT32(package.size()), 3);
  package[offsetof(EFI_HII_PACKAGE_HEADER, Type)] = EFI_HII_PACKAGE_STRINGS;
  put(package, offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize), headerSize, 4);
  put(package, offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset), headerSize, 4);
  // The language name is string 1, the first text. If that is nullopt or there are no texts,
  // ParseStringPackage refuses the package.
  put(package, offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName), 1, 2);
  std::vector<UINT8> array(4);
  // The length counts its own four bytes as well.
  put(array, 0, UINT32(4 + package.size()), 4);
  array.insert(array.end(), package.begin(), package.end());
  return array;
}

void Hii::Install() {
  HOSTFW_UNIMPLEMENTED(Database, UpdatePackageList, "HiiDatabase.UpdatePackageList");
  HOSTFW_UNIMPLEMENTED(Database, ListPackageLists, "HiiDatabase.ListPackageLists");
  HOSTFW_UNIMPLEMENTED(Database, ExportPackageLists, "HiiDatabase.ExportPackageLists");
  HOSTFW_UNIMPLEMENTED(Database, RegisterPackageNotify, "HiiDatabase.RegisterPackageNotify");
  HOSTFW_UNIMPLEMENTED(Database, UnregisterPackageNotify, "HiiDatabase.UnregisterPackageNotify");
  HOSTFW_UNIMPLEMENTED(Database, FindKeyboardLayouts, "HiiDatabase.FindKeyboardLayouts");
  HOSTFW_UNIMPLEMENTED(Database, GetKeyboardLayout, "HiiDatabase.GetKeyboardLayout");
  HOSTFW_UNIMPLEMENTED(Database, SetKeyboardLayout, "HiiDatabase.SetKeyboardLayout");
  HOSTFW_UNIMPLEMENTED(Database, GetPackageListHandle, "HiiDatabase.GetPackageListHandle");
  Database.NewPackageList = NewPackageListThunk;
  Database.RemovePackageList = RemovePackageListThunk;
  HOSTFW_UNIMPLEMENTED(String, NewString, "HiiString.NewString");
  HOSTFW_UNIMPLEMENTED(String, SetString, "HiiString.SetString");
  HOSTFW_UNIMPLEMENTED(String, GetSecondaryLanguages, "HiiString.GetSecondaryLanguages");
  String.GetString = GetStringThunk;
  String.GetLanguages = GetLanguagesThunk;
  // The handle database is given the addresses of Database and String inside this object, so the
  // object must stay in place while they are installed. Calling Install again would add a second
  // handle.
  EFI_HANDLE handle = handles_.AddHandle();
  handles_.Install(handle, EFI_HII_DATABASE_PROTOCOL_GUID, &Database);
  handles_.Install(handle, EFI_HII_STRING_PROTOCOL_GUID, &String);
}

size_t Hii::LiveCount() const {
  size_t live = 0;
  for (const HiiListEntry &e : lists_) live += e.Live;
  return live;
}

// Compares addresses and never dereferences the handle, so a foreign value just yields null. The
// returned pointer outlasts later additions, because growing a deque at its end does not move its
// elements.
const HiiPackageList *Hii::Find(EFI_HII_HANDLE handle) const {
  for (const HiiListEntry &e : lists_)
    if (&e == handle) return e.Live ? &e.List : nullptr;
  return nullptr;
}

EFI_STATUS Hii::NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE driver, EFI_HII_HANDLE *handle) {
  if (list == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  // A pool block bounds what may be read; other memory is taken at its word.
  const Allocation *block = pool_.Find(list);
  // Offset 16 is PackageLength, right behind the GUID. With a pool block, ParsePackageList checks
  // that field against the block's real size; without one, the field is its own bound.
  const size_t size = block != nullptr ? block->Size : Le(reinterpret_cast<const UINT8 *>(list), 16, 4);
  std::string error;
  auto parsed = ParsePackageList(reinterpret_cast<const UINT8 *>(list), size, &error);
  // The failure is recorded for the test and also returned, so the driver's error path runs too.
  if (!parsed) {
    ADD_FAILURE() << "HiiDatabase.NewPackageList: unreadable package list: " << error;
    return EFI_INVALID_PARAMETER;
  }
  // One handle holds a list GUID once, as long as that list is in.
  for (const HiiListEntry &e : lists_)
    if (e.Live && e.DriverHandle == driver && GuidEquals(e.List.Guid, parsed->Guid)) return EFI_INVALID_PARAMETER;
  // The handle must be the address of the stored entry, not of a local. The same GUID is accepted
  // under another driver handle, or again once the earlier list is removed.
  lists_.push_back({std::move(*parsed), driver, true});
  *handle = &lists_.back();
  return EFI_SUCCESS;
}

EFI_STATUS Hii::RemovePackageList(EFI_HII_HANDLE handle) {
  // The entry is only marked, so Lists still shows it. A second removal of the same handle gets
  // EFI_NOT_FOUND.
  for (HiiListEntry &e : lists_)
    if (&e == handle && e.Live) {
      e.Live = false;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

EFI_STATUS Hii::GetLanguages(EFI_HII_HANDLE handle, CHAR8 *languages, UINTN *size) const {
  // A null buffer is allowed with size 0, which is how a caller asks for the size needed.
  if (size == nullptr || (*size != 0 && languages == nullptr)) return EFI_INVALID_PARAMETER;
  const HiiPackageList *list = Find(handle);
  if (list == nullptr || list->StringPackages.empty()) return EFI_NOT_FOUND;
  std::string text;
  // Tags follow package order, and two packages in one language list it twice. Testing text for
  // emptiness places the separators correctly because the parser lets no empty tag through.
  for (const HiiStringPackage &package : list->StringPackages)
    text += (text.empty() ? "" : ";") + package.Language;
  // "en-US" and "de" give "en-US;de", 8 characters, so 9 bytes with the terminator.
  const UINTN needed = text.size() + 1;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(languages, text.c_str(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS Hii::GetString(const CHAR8 *language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING string,
                          UINTN *size) const {
  if (language == nullptr || size == nullptr || (*size != 0 && string == nullptr)) return EFI_INVALID_PARAMETER;
  const HiiPackageList *list = Find(handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  const std::string tag = ReadTag(language);
  // Remembers that some package holds the id under another tag, which decides between the two
  // errors at the end.
  bool elsewhere = false;
  // The first package with both the id and the language answers. A package in the right language
  // that lacks the id does not end the search.
  for (const HiiStringPackage &package : list->StringPackages) {
    auto text = package.Strings.find(id);
    if (text == package.Strings.end()) continue;
    if (!SameTag(package.Language, tag)) {
      elsewhere = true;
      continue;
    }
    // Sizes are in bytes, not characters: "OK" needs (2 + 1) * 2 = 6. When the buffer is too
    // small, only *size is written.
    const UINTN needed = (text->second.size() + 1) * sizeof(CHAR16);
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(string, text->second.c_str(), needed);
    *size = needed;
    return EFI_SUCCESS;
  }
  // The id exists, only not in this language.
  return elsewhere ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND;
}

}  // namespace hostfw
