// The F11 binding the firmware image registers for its own caller at each
// start, on a variable store laid out as the stock firmware leaves it: what is
// written, at which numbers, and what is left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "hostfw/byte_services.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "hotkey/image_files.h"
#include "hotkey/key_binding.h"
#include "uefi/guids.h"
#include "uefi/status.h"

namespace {

using hostfw::Bytes;

Bytes Le(uint64_t Value, size_t Size) {
  Bytes B;
  for (size_t i = 0; i < Size; ++i) B.push_back(uint8_t(Value >> (8 * i)));
  return B;
}

uint32_t Crc32(const Bytes &Data) { return hostfw::Crc32(Data.data(), Data.size()); }

Bytes GuidBytes(const EFI_GUID &G) {
  const auto *P = reinterpret_cast<const uint8_t *>(&G);
  return Bytes(P, P + sizeof(G));
}

Bytes LoadOption(const std::u16string &Description, const Bytes &Path) {
  return hostfw::Cat({Le(1, 4), Le(Path.size(), 2), hostfw::U16Bytes(Description), Path});
}

// EFI_KEY_OPTION: one key, the given shift state, the target and its CRC.
Bytes KeyOption(uint16_t Scan, uint16_t Target, uint32_t Crc, uint32_t State = 0) {
  return hostfw::Cat({Le(0x40000000 | State, 4), Le(Crc, 4), Le(Target, 2), Le(Scan, 2), Le(0, 2)});
}

constexpr uint16_t kF11 = 0x15;
constexpr uint32_t kControlPressed = 0x200;

using Snapshot = std::vector<std::tuple<std::u16string, std::string, UINT32, Bytes>>;

class HotKeyTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    // The stock firmware's own options and its two keys (F2, ESC) on Boot0000.
    for (uint16_t n = 0; n < 4; ++n) SetGlobal(Name(u"Boot", n), FirmwareOption);
    SetGlobal(u"BootOrder", hostfw::Le16Bytes({0, 1, 2, 3}));
    SetGlobal(u"Key0000", KeyOption(0x0C, 0, Crc32(FirmwareOption)));
    SetGlobal(u"Key0001", KeyOption(0x17, 0, Crc32(FirmwareOption)));
  }

  static std::u16string Name(const std::u16string &Prefix, uint16_t Number) {
    const char16_t *Hex = u"0123456789ABCDEF";
    std::u16string N = Prefix;
    for (int Shift = 12; Shift >= 0; Shift -= 4) N += Hex[(Number >> Shift) & 0xF];
    return N;
  }
  void SetGlobal(const std::u16string &Name, const Bytes &Data) {
    platform.SetVariable(Name.c_str(), EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Data);
  }
  std::optional<Bytes> Global(const std::u16string &Name) {
    return platform.GetVariable(Name.c_str(), EFI_GLOBAL_VARIABLE);
  }
  Snapshot Store() const {
    Snapshot S;
    for (const hostfw::Variable &V : platform.variables.All())
      S.emplace_back(V.Name, hostfw::GuidText(V.Guid), V.Attributes, V.Data);
    std::sort(S.begin(), S.end());
    return S;
  }
  EFI_STATUS Register(const Bytes &Volume) {
    return RegisterRecoveryHotKey({platform.SystemTable()->BootServices, platform.SystemTable()->RuntimeServices},
                                  hostfw::AsPath(Volume), RECOVERY_START_FILE_GUID, &Result);
  }
  EFI_STATUS Register() { return Register(VolumePath); }

  const Bytes FirmwareOption = LoadOption(u"UEFI Misc Device", hostfw::Path({hostfw::PciNode(0, 3)}));
  const Bytes FvNode = hostfw::Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP,
                                    GuidBytes(MakeGuid("7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1")));
  const Bytes VolumePath = hostfw::Path({FvNode});
  const Bytes CallerPath =
      hostfw::Path({FvNode, hostfw::Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes(RECOVERY_START_FILE_GUID))});
  const Bytes OurBoot = LoadOption(u"System Recovery", CallerPath);
  HOTKEY_RESULT Result{};
};

TEST_F(HotKeyTest, AFreshStoreGetsSystemRecoveryOutsideBootOrderAndAnF11BindingToIt) {
  ASSERT_EQ(Register(), EFI_SUCCESS);

  // The highest numbers, out of the way of a platform that numbers its own
  // options from 0 by what BootOrder lists.
  EXPECT_EQ(Global(u"BootFFFF"), OurBoot);
  EXPECT_EQ(Global(u"KeyFFFF"), KeyOption(kF11, 0xFFFF, Crc32(OurBoot)));
  EXPECT_EQ(Global(u"BootOrder"), hostfw::Le16Bytes({0, 1, 2, 3})) << "System Recovery is reached by its key only";
  for (const char16_t *Written : {u"BootFFFF", u"KeyFFFF"})
    EXPECT_EQ(platform.variables.Find(Written, EFI_GLOBAL_VARIABLE)->Attributes, hostfw::kNvBsRt)
        << hostfw::Narrow(Written);
  EXPECT_EQ(platform.CallCount("SetVariable"), 2u);
  EXPECT_EQ(Result.Outcome, HOTKEY_REGISTERED);
  EXPECT_EQ(Result.BootOption, 0xFFFFu);
  EXPECT_EQ(Result.KeyOption, 0xFFFFu);
  EXPECT_TRUE(Result.BootWritten && Result.KeyWritten);
}

TEST_F(HotKeyTest, LaterStartsFindTheirOwnBindingAndWriteNothing) {
  ASSERT_EQ(Register(), EFI_SUCCESS);
  const Snapshot After = Store();
  const size_t Writes = platform.CallCount("SetVariable");
  for (int Start = 0; Start < 3; ++Start) {
    ASSERT_EQ(Register(), EFI_SUCCESS);
    EXPECT_EQ(Result.Outcome, HOTKEY_IN_PLACE);
    EXPECT_EQ(Result.BootOption, 0xFFFFu);
    EXPECT_EQ(Result.KeyOption, 0xFFFFu);
  }
  EXPECT_EQ(platform.CallCount("SetVariable"), Writes);
  EXPECT_EQ(Store(), After);
}

TEST_F(HotKeyTest, AnF11ThePlatformBindsIsLeftAloneAndNothingIsWritten) {
  struct Case {
    const char *What;
    Bytes Key;
  } Cases[] = {
      {"to its own option", KeyOption(kF11, 1, Crc32(FirmwareOption))},
      // The firmware ignores it, but the binding is still the platform's choice.
      {"with a CRC that no longer matches", KeyOption(kF11, 1, 0x12345678)},
      {"to a copy of our option at another number", KeyOption(kF11, 7, Crc32(OurBoot))},
      // Reserved bits say nothing about the keys: it may well be F11's.
      {"with a reserved bit set", KeyOption(kF11, 1, Crc32(FirmwareOption), 0x00010000)},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    SetGlobal(u"Key0005", C.Key);
    if (std::string(C.What).find("copy") != std::string::npos) SetGlobal(u"Boot0007", FirmwareOption);
    const Snapshot Before = Store();
    const size_t Writes = platform.CallCount("SetVariable");
    ASSERT_EQ(Register(), EFI_SUCCESS);
    EXPECT_EQ(Result.Outcome, HOTKEY_F11_TAKEN);
    EXPECT_EQ(Result.KeyOption, 5u);
    EXPECT_EQ(platform.CallCount("SetVariable"), Writes);
    EXPECT_EQ(Store(), Before);
  }
}

TEST_F(HotKeyTest, AnF11ThePlatformBindsAfterUsTakesBackOurKeyAndKeepsOurTarget) {
  ASSERT_EQ(Register(), EFI_SUCCESS);
  // The platform binds F11 itself on a later start; on the stock firmware
  // ours would still win the key.
  const Bytes PlatformKey = KeyOption(kF11, 1, Crc32(FirmwareOption));
  SetGlobal(u"Key0005", PlatformKey);
  ASSERT_EQ(Register(), EFI_SUCCESS);
  EXPECT_EQ(Result.Outcome, HOTKEY_YIELDED);
  EXPECT_EQ(Result.KeyOption, 5u);
  EXPECT_FALSE(Global(u"KeyFFFF").has_value());
  EXPECT_EQ(Global(u"Key0005"), PlatformKey);
  EXPECT_EQ(Global(u"BootFFFF"), OurBoot);

  // While the platform binds F11, later starts write nothing.
  const Snapshot Yielded = Store();
  const size_t Writes = platform.CallCount("SetVariable");
  ASSERT_EQ(Register(), EFI_SUCCESS);
  EXPECT_EQ(Result.Outcome, HOTKEY_F11_TAKEN);
  EXPECT_EQ(platform.CallCount("SetVariable"), Writes);
  EXPECT_EQ(Store(), Yielded);

  // F11 free again: bound to the same target.
  platform.variables.Erase(u"Key0005", EFI_GLOBAL_VARIABLE);
  ASSERT_EQ(Register(), EFI_SUCCESS);
  EXPECT_EQ(Result.Outcome, HOTKEY_REGISTERED);
  EXPECT_FALSE(Result.BootWritten);
  EXPECT_EQ(Global(u"KeyFFFF"), KeyOption(kF11, 0xFFFF, Crc32(OurBoot)));
}

TEST_F(HotKeyTest, AKeyThatOnlyLooksLikeOursIsNeverTakenBack) {
  // Bindings to our very option that this component did not write, byte for
  // byte: a platform or a user made them, and F11 is bound elsewhere too.
  ASSERT_EQ(Register(), EFI_SUCCESS);
  platform.variables.Erase(u"KeyFFFF", EFI_GLOBAL_VARIABLE);
  const Bytes Ours = KeyOption(kF11, 0xFFFF, Crc32(OurBoot));
  const struct {
    const char *What;
    Bytes Key;
  } Cases[] = {
      {"another revision", hostfw::Cat({Le(0x40000001, 4), Bytes(Ours.begin() + 4, Ours.end())})},
      {"a reserved bit set", KeyOption(kF11, 0xFFFF, Crc32(OurBoot), 0x00100000)},
      {"bytes after the key", hostfw::Cat({Ours, {0}})},
  };
  SetGlobal(u"Key0005", KeyOption(kF11, 1, Crc32(FirmwareOption)));
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    SetGlobal(u"Key0006", C.Key);
    const Snapshot Before = Store();
    ASSERT_EQ(Register(), EFI_SUCCESS);
    EXPECT_EQ(Result.Outcome, HOTKEY_F11_TAKEN);
    EXPECT_EQ(Store(), Before);
  }
}

TEST_F(HotKeyTest, AKeyThatCannotBeReadInOneGoStillCounts) {
  // Longer than a key option of three keys: the platform's F11 all the same.
  SetGlobal(u"Key0005", hostfw::Cat({KeyOption(kF11, 1, Crc32(FirmwareOption)), Bytes(40, 0)}));
  const Snapshot Before = Store();
  ASSERT_EQ(Register(), EFI_SUCCESS);
  EXPECT_EQ(Result.Outcome, HOTKEY_F11_TAKEN);
  EXPECT_EQ(Store(), Before);

  // Unreadable: it may be F11's, so nothing is written.
  platform.FailCall("GetVariable", 1, EFI_DEVICE_ERROR, "Key0005");
  EXPECT_EQ(Register(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Store(), Before);
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

TEST_F(HotKeyTest, AFailedTakeBackIsReportedAndLeavesThePlatformsKey) {
  ASSERT_EQ(Register(), EFI_SUCCESS);
  const Bytes PlatformKey = KeyOption(kF11, 1, Crc32(FirmwareOption));
  SetGlobal(u"Key0005", PlatformKey);
  platform.FailCall("SetVariable", 1, EFI_WRITE_PROTECTED, "KeyFFFF");
  EXPECT_EQ(Register(), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Global(u"Key0005"), PlatformKey);
}

TEST_F(HotKeyTest, OtherKeysAndF11WithAShiftStateDoNotTakeF11) {
  SetGlobal(u"Key0002", KeyOption(kF11, 1, Crc32(FirmwareOption), kControlPressed));
  SetGlobal(u"Key0003", KeyOption(0x16, 1, Crc32(FirmwareOption)));  // F12
  ASSERT_EQ(Register(), EFI_SUCCESS);
  EXPECT_EQ(Result.Outcome, HOTKEY_REGISTERED);
  EXPECT_EQ(Global(u"KeyFFFF"), KeyOption(kF11, 0xFFFF, Crc32(OurBoot)));
}

TEST_F(HotKeyTest, TheTargetTakesANumberNeitherStoredNorNamedByBootOrderOrBootNext) {
  // A stale BootOrder entry (FFFF) and a BootNext (FFFE) with no variable
  // behind them would start System Recovery without F11 once it is there.
  SetGlobal(u"BootOrder", hostfw::Le16Bytes({0, 1, 2, 3, 0xFFFF}));
  SetGlobal(u"BootNext", hostfw::Le16Bytes({0xFFFE}));
  // Our bytes with optional data after them are somebody else's option.
  Bytes Longer = OurBoot;
  Longer.push_back(0x5A);
  SetGlobal(u"BootFFFD", Longer);
  ASSERT_EQ(Register(), EFI_SUCCESS);
  EXPECT_EQ(Result.BootOption, 0xFFFCu);
  EXPECT_EQ(Global(u"BootFFFC"), OurBoot);
  EXPECT_EQ(Global(u"BootFFFD"), Longer);
  EXPECT_FALSE(Global(u"BootFFFF").has_value());
  EXPECT_FALSE(Global(u"BootFFFE").has_value());
}

TEST_F(HotKeyTest, OurTargetWithoutItsKeyIsReusedAndOnlyTheKeyIsWritten) {
  SetGlobal(u"Boot0009", OurBoot);
  ASSERT_EQ(Register(), EFI_SUCCESS);
  EXPECT_EQ(Result.Outcome, HOTKEY_REGISTERED);
  EXPECT_EQ(Result.BootOption, 9u);
  EXPECT_FALSE(Result.BootWritten);
  EXPECT_EQ(Global(u"KeyFFFF"), KeyOption(kF11, 9, Crc32(OurBoot)));
  EXPECT_FALSE(Global(u"BootFFFF").has_value());
  EXPECT_EQ(platform.CallCount("SetVariable"), 1u);
}

TEST_F(HotKeyTest, TheKeyTakesANumberNoVariableHolds) {
  // Another key at the top number, and a Key#### under another GUID that
  // does not count: the one in the way stays as it was.
  const Bytes F12 = KeyOption(0x16, 1, Crc32(FirmwareOption));
  SetGlobal(u"KeyFFFF", F12);
  platform.SetVariable(u"KeyFFFE", MakeGuid("3C1E3F5A-0D6B-4B8E-9C2A-5F7D6E8A9B01"), hostfw::kNvBsRt, {1, 2});
  ASSERT_EQ(Register(), EFI_SUCCESS);
  EXPECT_EQ(Result.KeyOption, 0xFFFEu);
  EXPECT_EQ(Global(u"KeyFFFF"), F12);
  EXPECT_EQ(Global(u"KeyFFFE"), KeyOption(kF11, 0xFFFF, Crc32(OurBoot)));
}

TEST_F(HotKeyTest, AFailedKeyWriteLeavesATargetItFoundInPlace) {
  // The copy of our option was there before this start: it is not this
  // start's to take back.
  SetGlobal(u"Boot0009", OurBoot);
  const Snapshot Before = Store();
  platform.FailCall("SetVariable", 1, EFI_OUT_OF_RESOURCES, "KeyFFFF");
  EXPECT_EQ(Register(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Store(), Before);
}

TEST_F(HotKeyTest, AStartAfterTheFirmwareDroppedItsKeyRebindsTheSameTarget) {
  ASSERT_EQ(Register(), EFI_SUCCESS);
  // A boot manager that finds a key option it cannot use deletes it; a
  // platform may also have added an option of its own meanwhile.
  platform.variables.Erase(u"KeyFFFF", EFI_GLOBAL_VARIABLE);
  SetGlobal(u"Boot0004", FirmwareOption);
  SetGlobal(u"BootOrder", hostfw::Le16Bytes({0, 1, 2, 3, 4}));
  ASSERT_EQ(Register(), EFI_SUCCESS);
  EXPECT_EQ(Result.Outcome, HOTKEY_REGISTERED);
  EXPECT_EQ(Result.BootOption, 0xFFFFu);
  EXPECT_FALSE(Result.BootWritten);
  EXPECT_EQ(Global(u"KeyFFFF"), KeyOption(kF11, 0xFFFF, Crc32(OurBoot)));
  size_t Ours = 0;
  for (const hostfw::Variable &V : platform.variables.All())
    if (V.Data == OurBoot) ++Ours;
  EXPECT_EQ(Ours, 1u) << "one System Recovery, whatever happened between starts";
}

TEST_F(HotKeyTest, AKeyOfOursWhoseTargetIsGoneIsLeftForTheFirmwareToDrop) {
  // Nothing tells a binding this start did not write from one an earlier
  // start did: it is left alone, and the start after the firmware dropped
  // it binds F11 again.
  SetGlobal(u"Key0006", KeyOption(kF11, 0x0042, Crc32(OurBoot)));
  const Snapshot Before = Store();
  ASSERT_EQ(Register(), EFI_SUCCESS);
  EXPECT_EQ(Result.Outcome, HOTKEY_F11_TAKEN);
  EXPECT_EQ(Store(), Before);
}

TEST_F(HotKeyTest, AFailedKeyWriteTakesBackTheTargetWrittenForIt) {
  const Snapshot Before = Store();
  platform.FailCall("SetVariable", 1, EFI_OUT_OF_RESOURCES, "KeyFFFF");
  EXPECT_EQ(Register(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Store(), Before);
}

TEST_F(HotKeyTest, AStoreThatCannotBeWalkedGetsNothingWritten) {
  const Snapshot Before = Store();
  platform.FailCall("GetNextVariableName", 3, EFI_DEVICE_ERROR);
  EXPECT_EQ(Register(), EFI_DEVICE_ERROR);
  EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
  EXPECT_EQ(Store(), Before);
}

TEST_F(HotKeyTest, NamesLongerThanTheFirstBufferAreWalkedPast) {
  // A platform setting with a long name, placed first, and an F11 binding
  // after it that the walk must still see.
  const std::u16string Long(300, u'N');
  platform.SetVariable(Long.c_str(), MakeGuid("3C1E3F5A-0D6B-4B8E-9C2A-5F7D6E8A9B01"), hostfw::kNvBsRt, {1});
  SetGlobal(u"Key0007", KeyOption(kF11, 1, Crc32(FirmwareOption)));
  ASSERT_EQ(Register(), EFI_SUCCESS);
  EXPECT_EQ(Result.Outcome, HOTKEY_F11_TAKEN);
}

TEST_F(HotKeyTest, AMalformedVolumePathIsRefusedBeforeAnythingIsRead) {
  const Bytes ShortNode = hostfw::Cat({Bytes{MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, 2, 0}, hostfw::EndEntire()});
  const Bytes NoEnd(600, 0x04);
  for (const Bytes &Path : {ShortNode, NoEnd}) {
    EXPECT_EQ(Register(Path), EFI_INVALID_PARAMETER);
    EXPECT_EQ(platform.CallCount("GetNextVariableName"), 0u);
    EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
  }
}

TEST_F(HotKeyTest, TheCallerGuidIsTheOneTheBuildPacksTheCallerUnder) {
  EXPECT_EQ(hostfw::GuidText(RECOVERY_START_FILE_GUID), RECOVERY_START_FILE_GUID_TEXT);
  EXPECT_EQ(hostfw::GuidText(RECOVERY_HOTKEY_FILE_GUID), RECOVERY_HOTKEY_FILE_GUID_TEXT);
}

}  // namespace
