// The simulated HII database reads package lists strictly, so it can stand
// as the independent reader of the driver's string packages.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostfw/hii.h"
#include "hostfw/platform_test.h"

namespace {

using Bytes = std::vector<UINT8>;

// Builds package lists byte by byte, damages them in known places, and checks both the strict
// parser and the HII database and string protocols that serve such lists. The reader tests go from
// ListOf through Parse and compare either the decoded strings or the reason given for a refusal.
// The service tests share a fixture that registers a two-language list first, so their calls start
// from a live handle. The byte edits rely on the exact layout that English and ListOf produce, so
// changing a test string or the language tag moves the offsets and lengths they use.
constexpr EFI_GUID kList = MakeGuid("2F6C8B90-0000-4000-8000-000000000001");

// A package list holding the packages of the arrays (their length fields
// dropped) and the end package.
Bytes ListOf(const std::vector<Bytes> &Arrays) {
  // The list header is 20 bytes: a 16-byte GUID, then a 32-bit PackageLength, which can only be
  // filled in at the end once the size is known.
  Bytes List(20);
  std::memcpy(List.data(), &kList, sizeof kList);
  // Skipping 4 bytes drops the array's own length field, which has no place inside a package list.
  for (const Bytes &Array : Arrays) List.insert(List.end(), Array.begin() + 4, Array.end());
  List.insert(List.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  const UINT32 Length = UINT32(List.size());
  // PackageLength counts the whole list, header and end package included. For English alone that
  // is 20 + 83 + 4 = 107 bytes.
  std::memcpy(List.data() + 16, &Length, 4);
  return List;
}

// The package takes 83 bytes: 52 up to the blocks, 17 for "English" (type byte and 8 CHAR16), 13
// for "Title" and 1 for the END block. The strings get ids 1 and 2.
Bytes English() { return hostfw::StringPackageArray("en-US", {u"English", u"Title"}); }

// Offsets into ListOf({English()}): the string package starts at 20.
constexpr size_t kPackage = 20;
constexpr size_t kBlocks = kPackage + 52;  // 46 header bytes and "en-US\0"

std::optional<hostfw::HiiPackageList> Parse(const Bytes &List, std::string *Error) {
  return hostfw::ParsePackageList(List.data(), List.size(), Error);
}

TEST(HiiReaderTest, ReadsAWellFormedList) {
  std::string Error;
  // The nullopt in the German package takes up id 2 without giving it a string.
  auto List = Parse(ListOf({English(), hostfw::StringPackageArray("de-DE", {u"Deutsch", std::nullopt, u"Drei"})}),
                    &Error);
  ASSERT_TRUE(List) << Error;
  // The types come back in list order, and the end package is reported too, though it adds no
  // entry to StringPackages.
  EXPECT_EQ(List->PackageTypes, (Bytes{EFI_HII_PACKAGE_STRINGS, EFI_HII_PACKAGE_STRINGS, EFI_HII_PACKAGE_END}));
  ASSERT_EQ(List->StringPackages.size(), 2u);
  EXPECT_EQ(List->StringPackages[0].Language, "en-US");
  EXPECT_EQ(List->StringPackages[0].Strings, (std::map<EFI_STRING_ID, std::u16string>{{1, u"English"}, {2, u"Title"}}));
  // A skipped id shifts the ids after it.
  EXPECT_EQ(List->StringPackages[1].Strings, (std::map<EFI_STRING_ID, std::u16string>{{1, u"Deutsch"}, {3, u"Drei"}}));
}

TEST(HiiReaderTest, ReadsSeveralStringsInOneBlock) {
  Bytes List = ListOf({hostfw::StringPackageArray("en-US", {u"A"})});
  // Replace the STRING_UCS2 block of "A" by a STRINGS_UCS2 block of "A", "B".
  const Bytes Block = {EFI_HII_SIBT_STRINGS_UCS2, 2, 0, 'A', 0, 0, 0, 'B', 0, 0, 0};
  // The old block is 5 bytes: its type, 'A' and a CHAR16 terminator. The new one is 11: type, a
  // 16-bit count of 2, and two terminated strings of 4 bytes each.
  List.erase(List.begin() + kBlocks, List.begin() + kBlocks + 5);
  List.insert(List.begin() + kBlocks, Block.begin(), Block.end());
  // The block grew by 11 - 5 = 6 bytes, so the package length and the list length must both grow
  // by 6 or the list is refused for its lengths. Both values stay below 256 (64 and 88), so
  // changing the low byte is enough.
  List[kPackage] += 6;
  List[16] += 6;
  std::string Error;
  auto Parsed = Parse(List, &Error);
  ASSERT_TRUE(Parsed) << Error;
  EXPECT_EQ(Parsed->StringPackages[0].Strings, (std::map<EFI_STRING_ID, std::u16string>{{1, u"A"}, {2, u"B"}}));
}

TEST(HiiReaderTest, RefusesWhatTheRulesDoNotAllow) {
  struct Case {
    const char *Name;
    // Edits a fresh well-formed list in place. An edit that adds or removes bytes also corrects
    // the lengths around it, so that the intended rule is the one broken.
    std::function<void(Bytes &)> Break;
    // Only a part of the error text, so the offsets and other details around it may vary.
    const char *Reason;
  } Cases[] = {
      {"header cut off", [](Bytes &L) { L.resize(19); }, "shorter than the package list header"},
      {"PackageLength past the bytes", [](Bytes &L) { L[16] += 1; }, "does not fit"},
      {"PackageLength without an end package", [](Bytes &L) { L[16] = 20; }, "does not fit"},
      {"no end package", [](Bytes &L) { L[L.size() - 1] = EFI_HII_PACKAGE_FORMS; }, "no end package"},
      {"bytes after the end package",
       [](Bytes &L) {
         // The length grows along with the bytes, so the list still fits its buffer and the stray
         // byte after the end package is the only thing wrong.
         L.push_back(0);
         L[16] += 1;
       },
       "does not close the list"},
      {"a package shorter than its header", [](Bytes &L) { L[kPackage] = 3, L[kPackage + 1] = 0; }, "has length 3"},
      {"a package past the list", [](Bytes &L) { L[kPackage + 1] += 1; }, "has length"},
      {"HdrSize below the fixed header", [](Bytes &L) { L[kPackage + 4] = 46; }, "HdrSize 46"},
      {"a tag that is not terminated", [](Bytes &L) { L[kBlocks - 1] = 'X'; }, "not terminated"},
      {"a tag with a space", [](Bytes &L) { L[kPackage + 48] = ' '; }, "language tag byte 0x20"},
      {"StringInfoOffset inside the header", [](Bytes &L) { L[kPackage + 8] = 50; }, "StringInfoOffset 50"},
      {"no END block",
       [](Bytes &L) {
         // The last 4 bytes are the end package, so the fifth from the end is the END block of the
         // strings. With both lengths lowered by 1, the package ends right after "Title".
         L.erase(L.end() - 5);
         L[kPackage] -= 1;
         L[16] -= 1;
       },
       "no END block"},
      {"a SKIP block cut off", [](Bytes &L) { L[L.size() - 5] = EFI_HII_SIBT_SKIP1; }, "SKIP block at offset"},
      {"an unterminated string", [](Bytes &L) { L[L.size() - 6] = 'x'; }, "string 2 is not terminated"},
      {"a block type not read", [](Bytes &L) { L[kBlocks] = EFI_HII_SIBT_STRING_SCSU; }, "block type 0x10"},
      {"LanguageName naming no string", [](Bytes &L) { L[kPackage + 44] = 9; }, "LanguageName 9"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case gets its own list, since Break changes the bytes it is given.
    Bytes List = ListOf({English()});
    C.Break(List);
    std::string Error;
    EXPECT_FALSE(Parse(List, &Error));
    EXPECT_NE(Error.find(C.Reason), std::string::npos) << Error;
  }
}

TEST(HiiReaderTest, RefusesBytesAfterTheEndBlock) {
  Bytes List = ListOf({English()});
  // Inserting ahead of the 4-byte end package puts the zero inside the string package, just behind
  // its END block. Both lengths count it, so only the rule about trailing bytes can refuse the
  // list.
  List.insert(List.end() - 4, 0);
  List[kPackage] += 1;
  List[16] += 1;
  std::string Error;
  EXPECT_FALSE(Parse(List, &Error));
  EXPECT_EQ(Error, "string package at offset 20: 1 bytes after the END block");
}

// Registers an English and a German package as one list before each test. Handle names that list,
// and List keeps the bytes so a test can submit them again.
class HiiServicesTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    platform.hii.Install();
    // List must be filled before Header is called, because Header points straight into its
    // storage.
    List = ListOf({English(), hostfw::StringPackageArray("de-DE", {u"Deutsch"})});
    // A null driver handle is allowed. The duplicate test below depends on this first registration
    // having used one.
    ASSERT_EQ(Database()->NewPackageList(Database(), Header(), nullptr, &Handle), EFI_SUCCESS);
  }
  EFI_HII_DATABASE_PROTOCOL *Database() { return &platform.hii.Database; }
  EFI_HII_STRING_PROTOCOL *Strings() { return &platform.hii.String; }
  const EFI_HII_PACKAGE_LIST_HEADER *Header() { return reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()); }
  Bytes List;
  EFI_HII_HANDLE Handle = nullptr;
};

TEST_F(HiiServicesTest, GetStringFollowsTheSizeProtocol) {
  CHAR16 Buffer[16] = {};
  UINTN Size = 0;
  // A size of 0 asks for the size needed. "Title" and its terminator are 6 CHAR16, so 12 bytes
  // come back and the buffer stays untouched.
  EXPECT_EQ(Strings()->GetString(Strings(), "en-US", Handle, 2, Buffer, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 12u);
  EXPECT_EQ(Buffer[0], 0);
  // One byte short is still too small, which pins the limit at exactly 12.
  Size = 11;
  EXPECT_EQ(Strings()->GetString(Strings(), "en-US", Handle, 2, Buffer, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  Size = 12;
  // The tag is matched without regard to case.
  EXPECT_EQ(Strings()->GetString(Strings(), "EN-us", Handle, 2, Buffer, &Size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"Title");

  struct Case {
    const char *Name;
    const CHAR8 *Language;
    // The last case passes the address of a local here, a value the database never handed out as a
    // handle.
    EFI_HII_HANDLE List;
    EFI_STRING_ID Id;
    CHAR16 *Out;
    // In bytes, not characters: 32 is the whole 16-element buffer.
    UINTN Size;
    bool SizeGiven;
    EFI_STATUS Expected;
  } Cases[] = {
      {"no language", nullptr, Handle, 1, Buffer, 32, true, EFI_INVALID_PARAMETER},
      {"no size", "en-US", Handle, 1, Buffer, 0, false, EFI_INVALID_PARAMETER},
      {"a size without a buffer", "en-US", Handle, 1, nullptr, 32, true, EFI_INVALID_PARAMETER},
      {"an id only another language has", "de-DE", Handle, 2, Buffer, 32, true, EFI_INVALID_LANGUAGE},
      {"a language the list lacks", "fr-FR", Handle, 1, Buffer, 32, true, EFI_INVALID_LANGUAGE},
      {"an id no package has", "en-US", Handle, 3, Buffer, 32, true, EFI_NOT_FOUND},
      {"an unknown list", "en-US", &Size, 1, Buffer, 32, true, EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // GetString may write to the size, so each call gets its own copy. A case without a size
    // passes null instead.
    UINTN Given = C.Size;
    EXPECT_EQ(Strings()->GetString(Strings(), C.Language, C.List, C.Id, C.Out, C.SizeGiven ? &Given : nullptr, nullptr),
              C.Expected);
  }
}

TEST_F(HiiServicesTest, GetLanguagesFollowsTheSizeProtocol) {
  CHAR8 Buffer[32];
  // A nonzero fill shows whether the refused call wrote anything, and whether the later one really
  // wrote the terminator.
  std::memset(Buffer, 'Z', sizeof Buffer);
  UINTN Size = 0;
  EXPECT_EQ(Strings()->GetLanguages(Strings(), Handle, Buffer, &Size), EFI_BUFFER_TOO_SMALL);
  // Two tags of 5 characters, the semicolon and the terminator make 12. Size keeps that value for
  // the next call.
  EXPECT_EQ(Size, 12u);
  EXPECT_EQ(Buffer[0], 'Z');
  EXPECT_EQ(Strings()->GetLanguages(Strings(), Handle, Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buffer), "en-US;de-DE");
  Size = 4;
  EXPECT_EQ(Strings()->GetLanguages(Strings(), Handle, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Strings()->GetLanguages(Strings(), Handle, Buffer, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HiiServicesTest, ARemovedListIsGoneForGood) {
  EXPECT_EQ(Database()->RemovePackageList(Database(), Handle), EFI_SUCCESS);
  EXPECT_EQ(Database()->RemovePackageList(Database(), Handle), EFI_NOT_FOUND);
  UINTN Size = 0;
  CHAR8 Probe;
  // The size of 0 would be too small for a live list, so the missing handle has to be noticed
  // first.
  EXPECT_EQ(Strings()->GetLanguages(Strings(), Handle, &Probe, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(platform.hii.LiveCount(), 0u);
  // Lists still holds the removed entry, while LiveCount leaves it out.
  EXPECT_EQ(platform.hii.Lists().size(), 1u);
}

TEST_F(HiiServicesTest, TheSameListGuidTwiceOnOneHandleIsRefused) {
  EFI_HII_HANDLE Second = nullptr;
  // Two registrations with a null driver handle count as being on the same handle.
  EXPECT_EQ(Database()->NewPackageList(Database(), Header(), nullptr, &Second), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Second, nullptr);
  // On another handle, or once the first is removed, it is taken.
  EFI_HANDLE Other = platform.AddHandle();
  EXPECT_EQ(Database()->NewPackageList(Database(), Header(), Other, &Second), EFI_SUCCESS);
  EXPECT_EQ(Database()->RemovePackageList(Database(), Handle), EFI_SUCCESS);
  EXPECT_EQ(Database()->NewPackageList(Database(), Header(), nullptr, &Second), EFI_SUCCESS);
  // Three registrations succeeded, counting the one in SetUp, and one was removed.
  EXPECT_EQ(platform.hii.LiveCount(), 2u);
}

TEST_F(HiiServicesTest, AListLongerThanItsPoolBlockFailsTheTest) {
  void *Block = nullptr;
  // The list is 177 bytes and the block 176, while the copied header still claims 177. The
  // database has to compare that claim with the pool block's size.
  ASSERT_EQ(platform.BootServices()->AllocatePool(EfiBootServicesData, List.size() - 1, &Block), EFI_SUCCESS);
  std::memcpy(Block, List.data(), List.size() - 1);
  EFI_HII_HANDLE Second = nullptr;
  // Starts as success so that the check below proves the call set it.
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_NONFATAL_FAILURE(
      Status = Database()->NewPackageList(Database(), static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Block), nullptr,
                                          &Second),
      "does not fit");
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Second, nullptr);
  platform.BootServices()->FreePool(Block);
}

}  // namespace
