// The memory type information update: the page-count arithmetic, which
// entries it touches, when the variable is written, when the platform is
// reset, and what a missing or malformed input leaves alone.
#include "boot/memory_type_information.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/vendor_guids.h"
#include "hostfw/memory_types.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "uefi/guids.h"

namespace {

using Bytes = std::vector<UINT8>;
using hostfw::MemoryTypeArray;

constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kRuntimeData = 6;
constexpr UINT32 kAcpiNvs = 10;
constexpr UINT32 kReserved = 0;
constexpr UINT32 kBootServicesCode = 3;
constexpr EFI_STATUS_CODE_VALUE kVariableWriteFailed = 0x03058002;

Bytes Cat(const Bytes &A, const Bytes &B) {
  Bytes R = A;
  R.insert(R.end(), B.begin(), B.end());
  return R;
}

class MemoryTypeInformationTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    platform.AttachDriver();
    platform.statusCodes.Install();
  }
  void Install(EFI_BOOT_MODE Mode, const Bytes &Previous, const Bytes &Current) {
    hostfw::InstallMemoryTypeInformation(platform, Mode, Previous, Current);
  }
  void Store(const Bytes &Data) {
    platform.SetVariable(u"MemoryTypeInformation", MEMORY_TYPE_INFORMATION_GUID, kNvBs, Data);
  }
  std::optional<Bytes> Stored() const {
    return platform.GetVariable(u"MemoryTypeInformation", MEMORY_TYPE_INFORMATION_GUID);
  }
  void SetResetSwitches(bool Enable, bool Permit) {
    platform.SetPcdBool(629, Enable);
    platform.SetPiPcdBool(PLATFORM_TOKEN_SPACE_GUID, 2, Permit);
  }
  size_t VariableAccesses() const { return platform.CallCount("GetVariable") + platform.CallCount("SetVariable"); }

  // Held in a stored variable the update must not have rewritten.
  const Bytes Marker = MemoryTypeArray({{kRuntimeData, 0xABCD}});
};

// One type, counted Had in the HOB and Used in the table.
struct PageCase {
  const char *Name;
  UINT32 Had;
  UINT32 Used;
  EFI_BOOT_MODE Mode;
  std::optional<UINT32> Written;  // the count written, or nullopt when nothing is written
};

class PageCountTest : public MemoryTypeInformationTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PageCountTest, FollowsTheUseOfThisBoot) {
  const PageCase &C = GetParam();
  // Stored beforehand: outside default settings only a change is written;
  // from default settings the stored value counts as absent.
  Store(Marker);
  Install(C.Mode, MemoryTypeArray({{kRuntimeData, C.Had}}), MemoryTypeArray({{kRuntimeData, C.Used}}));

  UpdateMemoryTypeInformation(FALSE);

  EXPECT_EQ(Stored(), C.Written ? MemoryTypeArray({{kRuntimeData, *C.Written}}) : Marker);
}

constexpr EFI_BOOT_MODE kFull = BOOT_WITH_FULL_CONFIGURATION;
constexpr EFI_BOOT_MODE kDefaults = BOOT_WITH_DEFAULT_SETTINGS;

INSTANTIATE_TEST_SUITE_P(Arithmetic, PageCountTest,
                         ::testing::Values(
                             // 60 + 30 is below 100: under two thirds used.
                             PageCase{"LightUseKeepsTheCount", 100, 60, kFull, std::nullopt},
                             PageCase{"LightUseShrinksFromDefaults", 100, 60, kDefaults, 75},
                             // 70 + 35 is not below 100, and 70 is not above it.
                             PageCase{"ModerateUseKeepsTheCount", 100, 70, kFull, std::nullopt},
                             PageCase{"ModerateUseFromDefaultsWritesTheCount", 100, 70, kDefaults, 100},
                             PageCase{"OveruseGrowsAQuarterAboveTheUse", 100, 120, kFull, 150},
                             PageCase{"SmallCountsAreRaisedToFour", 0, 2, kFull, 4},
                             PageCase{"NoUseKeepsTheCount", 4, 0, kFull, std::nullopt},
                             // A count of 0 is not raised.
                             PageCase{"NoUseFromDefaultsDropsToZero", 4, 0, kDefaults, 0},
                             // 75,000 is not below 0xFF00: not stored, not a change.
                             PageCase{"CountsAtTheLimitAreNotStored", 10, 60000, kFull, std::nullopt},
                             PageCase{"CountsAtTheLimitFromDefaultsKeepTheOldCount", 10, 60000, kDefaults, 10},
                             // In 32 bits, 0xCCCCCCCD plus a quarter wraps around to 0.
                             PageCase{"HugeUseDoesNotWrapAround", 10, 0xCCCCCCCD, kFull, std::nullopt}),
                         [](const ::testing::TestParamInfo<PageCase> &Info) { return std::string(Info.param.Name); });

TEST_F(MemoryTypeInformationTest, EachEntryIsAdjustedFromItsOwnTypeUpToTheEnds) {
  // Behind the HOB array's end entry: bytes that are carried but not adjusted.
  const Bytes Previous = Cat(MemoryTypeArray({{kRuntimeData, 100}, {kAcpiNvs, 50}, {kBootServicesCode, 30}}),
                             MemoryTypeArray({{kReserved, 10}}, false));
  // Listed in another order; the reserved type only behind the table's end.
  const Bytes Current =
      Cat(MemoryTypeArray({{kBootServicesCode, 300}, {kAcpiNvs, 120}}), MemoryTypeArray({{kReserved, 900}}, false));
  Install(kFull, Previous, Current);

  UpdateMemoryTypeInformation(TRUE);

  // Runtime data is not in the table and keeps its count.
  EXPECT_EQ(Stored(), Cat(MemoryTypeArray({{kRuntimeData, 100}, {kAcpiNvs, 150}, {kBootServicesCode, 375}}),
                          MemoryTypeArray({{kReserved, 10}}, false)));
  const hostfw::Variable *V = platform.variables.Find(u"MemoryTypeInformation", MEMORY_TYPE_INFORMATION_GUID);
  ASSERT_NE(V, nullptr);
  EXPECT_EQ(V->Attributes, kNvBs);
}

TEST_F(MemoryTypeInformationTest, UnterminatedTableIsReadNoFurtherThanOneEntryPerType) {
  // Sixteen entries of a type the HOB does not list, then one it does: a walk
  // that ran on would find it past the table's entries.
  Bytes Current;
  for (int i = 0; i < 16; ++i) Current = Cat(Current, MemoryTypeArray({{0x70000000, 1}}, false));
  Current = Cat(Current, MemoryTypeArray({{kRuntimeData, 5000}}, false));
  Store(Marker);
  Install(kFull, MemoryTypeArray({{kRuntimeData, 100}}), Current);

  UpdateMemoryTypeInformation(TRUE);

  EXPECT_EQ(Stored(), Marker);
}

TEST_F(MemoryTypeInformationTest, HobArrayWithoutEndEntryIsAdjustedUpToItsSize) {
  // Two entries fill the HOB's data exactly; its copy ends right behind them,
  // so a walk looking on for an end entry reads past it (caught in the
  // sanitizer build).
  Install(kFull, MemoryTypeArray({{kAcpiNvs, 50}, {kRuntimeData, 10}}, false),
          MemoryTypeArray({{kAcpiNvs, 120}, {kRuntimeData, 100}}));

  UpdateMemoryTypeInformation(FALSE);

  EXPECT_EQ(Stored(), MemoryTypeArray({{kAcpiNvs, 150}, {kRuntimeData, 125}}, false));
}

// The write decision and the reset that may follow it.
struct WriteCase {
  const char *Name;
  EFI_BOOT_MODE Mode;
  bool StoredBefore;
  bool CountChanges;
  bool BootCategory;
  bool ResetEnable;
  bool ResetPermit;
  bool Written;
  bool Reset;
  size_t TokenReads;  // reads of token 629
  size_t PiReads;     // reads of the PI token
};

class WriteDecisionTest : public MemoryTypeInformationTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteDecisionTest, ResetsOnlyForAChangeToStoredCounts) {
  const WriteCase &C = GetParam();
  if (C.StoredBefore) Store(Marker);
  SetResetSwitches(C.ResetEnable, C.ResetPermit);
  Install(C.Mode, MemoryTypeArray({{kAcpiNvs, 100}}), MemoryTypeArray({{kAcpiNvs, C.CountChanges ? 120u : 90u}}));
  const Bytes Adjusted = MemoryTypeArray({{kAcpiNvs, C.CountChanges ? 150u : 100u}});

  if (C.Reset) {
    const auto Reset = hostfw::ExpectReset([&] { UpdateMemoryTypeInformation(C.BootCategory); });
    ASSERT_TRUE(Reset.has_value());
    EXPECT_EQ(Reset->Type, EfiResetCold);
    EXPECT_EQ(Reset->Status, EFI_SUCCESS);
    EXPECT_TRUE(Reset->Data.empty());
  } else {
    UpdateMemoryTypeInformation(C.BootCategory);
  }

  EXPECT_EQ(platform.CallCount("SetVariable"), C.Written ? 1u : 0u);
  EXPECT_EQ(Stored(), C.Written ? std::optional<Bytes>(Adjusted)
                                : (C.StoredBefore ? std::optional<Bytes>(Marker) : std::nullopt));
  EXPECT_EQ(platform.CallCount("TokenPcd.GetBool"), C.TokenReads);
  EXPECT_EQ(platform.CallCount("PiPcd.GetBool"), C.PiReads);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, WriteDecisionTest,
    ::testing::Values(
        WriteCase{"FirstWriteOfUnchangedCountsDoesNotReset", kFull, false, false, true, true, true, true, false, 0, 0},
        WriteCase{"ChangeToStoredCountsResets", kFull, true, true, true, true, true, true, true, 1, 1},
        WriteCase{"ApplicationOptionDoesNotReset", kFull, true, true, false, true, true, true, false, 0, 0},
        WriteCase{"FirstSwitchOffDoesNotReset", kFull, true, true, true, false, true, true, false, 1, 0},
        WriteCase{"SecondSwitchOffDoesNotReset", kFull, true, true, true, true, false, true, false, 1, 1},
        WriteCase{"UnchangedStoredCountsAreNotRewritten", kFull, true, false, true, true, true, false, false, 0, 0},
        // From defaults the stored variable counts as absent.
        WriteCase{"WriteFromDefaultsDoesNotReset", kDefaults, true, true, true, true, true, true, false, 0, 0}),
    [](const ::testing::TestParamInfo<WriteCase> &Info) { return std::string(Info.param.Name); });

TEST_F(MemoryTypeInformationTest, NewerEndValueEndsBothArrays) {
  // Firmware that knows the unaccepted-memory type ends its arrays with 16;
  // what follows that entry is not part of the table.
  constexpr UINT32 kNewerEnd = 16;
  const Bytes Previous = Cat(MemoryTypeArray({{kAcpiNvs, 100}, {kNewerEnd, 0}}, false),
                             MemoryTypeArray({{kRuntimeData, 10}}, false));
  const Bytes Current = Cat(MemoryTypeArray({{kAcpiNvs, 120}, {kNewerEnd, 0}}, false),
                            MemoryTypeArray({{kRuntimeData, 900}}, false));
  Install(kFull, Previous, Current);

  UpdateMemoryTypeInformation(FALSE);

  EXPECT_EQ(Stored(), Cat(MemoryTypeArray({{kAcpiNvs, 150}, {kNewerEnd, 0}}, false),
                          MemoryTypeArray({{kRuntimeData, 10}}, false)));
}

TEST_F(MemoryTypeInformationTest, CountsThePlatformDidNotTakeUpCauseNoFurtherReset) {
  // The store already holds the adjusted counts, yet this start was given the
  // old ones: a platform that does not apply them would be reset at every
  // start.
  Store(MemoryTypeArray({{kAcpiNvs, 150}}));
  SetResetSwitches(true, true);
  Install(kFull, MemoryTypeArray({{kAcpiNvs, 100}}), MemoryTypeArray({{kAcpiNvs, 120}}));

  UpdateMemoryTypeInformation(TRUE);

  EXPECT_EQ(platform.CallCount("ResetSystem"), 0u);
  EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
  EXPECT_EQ(Stored(), MemoryTypeArray({{kAcpiNvs, 150}}));
}

TEST_F(MemoryTypeInformationTest, FailedWriteIsReportedAndPreventsTheReset) {
  Store(Marker);
  SetResetSwitches(true, true);
  Install(kFull, MemoryTypeArray({{kAcpiNvs, 100}}), MemoryTypeArray({{kAcpiNvs, 120}}));
  platform.variables.FailWrites(u"MemoryTypeInformation", MEMORY_TYPE_INFORMATION_GUID, EFI_WRITE_PROTECTED);

  UpdateMemoryTypeInformation(TRUE);

  EXPECT_EQ(platform.CallCount("ResetSystem"), 0u);
  EXPECT_EQ(platform.statusCodes.WithValue(kVariableWriteFailed).size(), 1u);
  EXPECT_EQ(Stored(), Marker);
}

TEST_F(MemoryTypeInformationTest, RecoveryBootTouchesNoVariable) {
  SetResetSwitches(true, true);
  Install(BOOT_IN_RECOVERY_MODE, MemoryTypeArray({{kAcpiNvs, 100}}), MemoryTypeArray({{kAcpiNvs, 120}}));

  UpdateMemoryTypeInformation(TRUE);

  EXPECT_EQ(VariableAccesses(), 0u);
}

// Inputs that leave nothing to compare: no write, no reset, nothing left
// allocated; and without a boot mode not even the variable is looked at.
struct MissingCase {
  const char *Name;
  std::function<void(hostfw::Platform &)> Arrange;
  size_t VariableReads;
};

class MissingInputTest : public MemoryTypeInformationTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingInputTest, WritesNothing) {
  Store(Marker);
  SetResetSwitches(true, true);
  hostfw::InstallMemoryTypeInformation(platform, kFull, MemoryTypeArray({{kAcpiNvs, 100}}),
                                       MemoryTypeArray({{kAcpiNvs, 120}}));
  GetParam().Arrange(platform);

  UpdateMemoryTypeInformation(TRUE);

  EXPECT_EQ(platform.CallCount("GetVariable"), GetParam().VariableReads);
  EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
  EXPECT_EQ(Stored(), Marker);
}

const Bytes kGuidOnly = [] {
  Bytes B(sizeof(EFI_GUID));
  std::memcpy(B.data(), &MEMORY_TYPE_INFORMATION_GUID, sizeof(EFI_GUID));
  return B;
}();

INSTANTIATE_TEST_SUITE_P(
    Inputs, MissingInputTest,
    ::testing::Values(
        MissingCase{"NoHobList", [](hostfw::Platform &P) { P.RemoveConfigurationTable(EFI_HOB_LIST_GUID); }, 0},
        MissingCase{"FirstHobIsNoPhit",
                    [](hostfw::Platform &P) {
                      P.InstallHobList(hostfw::HobListBuilder().GuidHob(MEMORY_TYPE_INFORMATION_GUID,
                                                                        MemoryTypeArray({{kAcpiNvs, 100}})));
                    },
                    0},
        // A PHIT that ends before its boot mode (the padding behind it reads
        // as BOOT_WITH_FULL_CONFIGURATION).
        MissingCase{"PhitTooShortForTheBootMode",
                    [](hostfw::Platform &P) {
                      P.InstallHobList(hostfw::HobListBuilder()
                                           .RawHob(EFI_HOB_TYPE_HANDOFF, 12, {9, 0, 0, 0})
                                           .GuidHob(MEMORY_TYPE_INFORMATION_GUID, MemoryTypeArray({{kAcpiNvs, 100}})));
                    },
                    0},
        MissingCase{"NoConfigurationTable",
                    [](hostfw::Platform &P) { P.RemoveConfigurationTable(MEMORY_TYPE_INFORMATION_GUID); }, 1},
        MissingCase{"NullConfigurationTable",
                    [](hostfw::Platform &P) { P.AddConfigurationTable(MEMORY_TYPE_INFORMATION_GUID, nullptr); }, 1},
        MissingCase{"NoMemoryTypeHob",
                    [](hostfw::Platform &P) { P.InstallHobList(hostfw::HobListBuilder().Phit(kFull)); }, 1},
        // A HOB with a name and no data: writing it would delete the variable.
        MissingCase{"HobWithoutData",
                    [](hostfw::Platform &P) {
                      P.InstallHobList(hostfw::HobListBuilder().Phit(kDefaults).RawHob(
                          EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE), kGuidOnly));
                    },
                    0},
        MissingCase{"NoPoolForTheCopy", [](hostfw::Platform &P) { P.FailAllocation(1); }, 1}),
    [](const ::testing::TestParamInfo<MissingCase> &Info) { return std::string(Info.param.Name); });

}  // namespace
