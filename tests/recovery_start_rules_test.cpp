// The installer's byte-level rules, shared with any component that registers
// the same binding: the install record's layout and the free-number choice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "start/install_record.h"
#include "start/key_binding.h"
#include "start/option_numbers.h"

namespace {

using hostfw::Bytes;

class InstallRecordTest : public hostfw::PlatformTest {
 protected:
  // A Boot#### item of 3 bytes and the DriverOrder entry 5.
  const Bytes Good = {'R', 'S', 'I', 'R', 1, 0, 2, 0, INSTALL_ITEM_BOOT_OPTION, 0, 2, 0, 3, 0, 0xA, 0xB, 0xC,
                      INSTALL_ITEM_ORDER_ENTRY, 0, 5, 0, 0, 0};
};

TEST_F(InstallRecordTest, ARecordReadsAndBuildsBackToItsBytes) {
  INSTALL_RECORD Record;
  ASSERT_TRUE(ParseInstallRecord(Good.data(), Good.size(), &Record));
  ASSERT_EQ(Record.Count, 2u);
  const INSTALL_ITEM *Boot = FindInstallItem(Record, INSTALL_ITEM_BOOT_OPTION);
  ASSERT_NE(Boot, nullptr);
  EXPECT_EQ(Boot->Number, 2u);
  EXPECT_EQ(Bytes(Boot->Data, Boot->Data + Boot->Size), (Bytes{0xA, 0xB, 0xC}));
  EXPECT_EQ(FindInstallItem(Record, INSTALL_ITEM_ORDER_ENTRY)->Number, 5u);
  EXPECT_EQ(FindInstallItem(Record, INSTALL_ITEM_KEY_OPTION), nullptr);

  Bytes Out(INSTALL_RECORD_MAX_SIZE);
  UINTN Size = 0;
  ASSERT_TRUE(BuildInstallRecord(Record, Out.data(), Out.size(), &Size));
  EXPECT_EQ(Bytes(Out.begin(), Out.begin() + Size), Good);
}

TEST_F(InstallRecordTest, AnythingElseIsNoRecord) {
  auto With = [&](size_t At, uint8_t Value) {
    Bytes B = Good;
    B[At] = Value;
    return B;
  };
  const struct {
    const char *Name;
    Bytes Data;
  } Cases[] = {
      {"another signature", With(3, 'X')},
      {"another version", With(4, 2)},
      {"more items than kinds", With(6, 5)},
      {"an unknown kind", With(8, 9)},
      {"a reserved byte set", With(9, 1)},
      {"a kind twice", With(17, INSTALL_ITEM_BOOT_OPTION)},
      {"data on the DriverOrder entry", With(21, 1)},
      {"data past the end", With(12, 40)},
      {"cut in an item header", Bytes(Good.begin(), Good.begin() + 19)},
      {"cut in the header", Bytes(Good.begin(), Good.begin() + 7)},
      {"bytes left over", hostfw::Cat({Good, {0}})},
  };
  for (const auto &C : Cases) {
    INSTALL_RECORD Record;
    // Exactly the bytes given, so a read past them is a sanitizer report.
    std::vector<UINT8> Exact(C.Data);
    EXPECT_FALSE(ParseInstallRecord(Exact.data(), Exact.size(), &Record)) << C.Name;
  }
}

class OptionNumberTest : public hostfw::PlatformTest {};

TEST_F(OptionNumberTest, TheLowestNumberNoVariableOrListTakesIsFree) {
  static OPTION_NUMBER_SET Set;
  ClearNumbers(&Set);
  for (UINT32 n = 0; n < 130; ++n) MarkNumber(&Set, UINT16(n));
  const Bytes List = hostfw::Le16Bytes({130, 131});
  MarkListedNumbers(&Set, List.data(), List.size());
  const Bytes Odd = {132, 0, 133};  // the odd byte names nothing
  MarkListedNumbers(&Set, Odd.data(), Odd.size());
  UINT16 Number = 0;
  ASSERT_TRUE(LowestFreeNumber(Set, 0, &Number));
  EXPECT_EQ(Number, 133u);

  for (UINT32 n = 0; n <= 0xFFFF; ++n) MarkNumber(&Set, UINT16(n));
  EXPECT_FALSE(LowestFreeNumber(Set, 0, &Number));
}

TEST_F(OptionNumberTest, AnOptionNameIsThePrefixAndExactlyFourUpperCaseDigits) {
  const struct {
    const char16_t *Name;
    bool Option;
  } Cases[] = {{u"Boot0002", true}, {u"Boot0002X", false}, {u"Boot002", false}, {u"Boot00a2", false},
               {u"boot0002", false}, {u"BootOrder", false}, {u"Boot00022", false}};
  for (const auto &C : Cases) {
    UINT16 Number = 0;
    EXPECT_EQ(bool(ParseOptionName(reinterpret_cast<const CHAR16 *>(C.Name), u"Boot", &Number)), C.Option)
        << hostfw::Narrow(C.Name);
  }
}

class KeyBindingTest : public hostfw::PlatformTest {};

TEST_F(KeyBindingTest, OnlyF11PressedAloneIsF11WhateverTheRevisionAndReservedBitsHold) {
  auto Key = [](uint32_t KeyData, uint16_t Scan, uint16_t Char) {
    return hostfw::Cat({hostfw::Le16Bytes({UINT16(KeyData), UINT16(KeyData >> 16)}),
                        hostfw::Le16Bytes({0x5678, 0x1234, 7, Scan, Char})});
  };
  constexpr uint32_t kOneKey = 0x40000000;
  const Bytes Alone = Key(kOneKey, SCAN_F11, 0);
  const struct {
    const char *Name;
    Bytes Data;
    bool F11;
  } Cases[] = {
      {"F11 alone", Alone, true},
      {"a revision", Key(kOneKey | 0x01, SCAN_F11, 0), true},
      {"reserved bits", Key(kOneKey | 0x3FFFC000, SCAN_F11, 0), true},
      {"bytes after the key", hostfw::Cat({Alone, {0, 0}}), true},
      {"Shift", Key(kOneKey | 0x100, SCAN_F11, 0), false},
      {"SysReq", Key(kOneKey | 0x2000, SCAN_F11, 0), false},
      {"F12", Key(kOneKey, 0x16, 0), false},
      {"a character as well", Key(kOneKey, SCAN_F11, u'x'), false},
      {"no key", Key(0, SCAN_F11, 0), false},
      {"two keys announced, one given", Key(0x80000000, SCAN_F11, 0), false},
      {"cut in the key", Bytes(Alone.begin(), Alone.end() - 1), false},
      {"cut in the header", Bytes(Alone.begin(), Alone.begin() + 9), false},
  };
  for (const auto &C : Cases) {
    // Exactly the bytes given, so a read past them is a sanitizer report.
    std::vector<UINT8> Exact(C.Data);
    UINT16 Target = 0;
    EXPECT_EQ(bool(KeyOptionBindsF11(Exact.data(), Exact.size(), &Target)), C.F11) << C.Name;
    if (C.F11) EXPECT_EQ(Target, 7u) << C.Name;
  }
}

}  // namespace
