// The console's graphics mode for a recovery start: the platform's preferred
// resolution when it names one, else the largest mode offered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform_config.h"
#include "core/vendor_guids.h"
#include "hostfw/platform_test.h"
#include "recovery/display_mode.h"

namespace {

using hostfw::GraphicsMode;
using Modes = std::vector<UINT32>;

// One row of the choice table. Set is a position in Offered, not a resolution, and Queried lists
// such positions in the order they must be asked about. A preferred size of 0 stands for a
// platform that names none.
struct DisplayCase {
  const char *Name;
  std::vector<GraphicsMode> Offered;
  UINT32 PreferredWidth;
  UINT32 PreferredHeight;
  UINT32 Set;
  Modes Queried;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const DisplayCase &C, std::ostream *Out) { *Out << C.Name; }

class DisplayModeTest : public hostfw::PlatformTest, public ::testing::WithParamInterface<DisplayCase> {
 protected:
  void SetUp() override { platform.AttachDriver(); }
};

TEST_P(DisplayModeTest, SetsTheChosenModeOnce) {
  platform.graphics.Install(GetParam().Offered);
  platform.SetPcd32(631, GetParam().PreferredWidth);
  platform.SetPcd32(632, GetParam().PreferredHeight);
  SelectDisplayMode();
  EXPECT_EQ(platform.graphics.SetModes, Modes{GetParam().Set});
  EXPECT_EQ(platform.graphics.Queries, GetParam().Queried);
  // Every mode record handed out was freed (the fixture checks the pool too).
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

const GraphicsMode k1280x800{1280, 800};
const GraphicsMode k800x600{800, 600};
const GraphicsMode k1024x768{1024, 768};
const GraphicsMode k1920x1080{1920, 1080};
const GraphicsMode k1600x1200{1600, 1200};
const GraphicsMode k2560x1600{2560, 1600};
// The third field is the status the mode's query answers. At 3840 wide, this mode and the next
// would beat the other modes here if they were wrongly counted, so a case holding one shows that
// it was skipped.
const GraphicsMode kUnqueryable{3840, 2160, EFI_DEVICE_ERROR};
const GraphicsMode kShortRecord{3840, 2160, EFI_SUCCESS, 8};

// Both dimensions must match for a preference to count: with 1920 by 0, the 1920x1080 at position
// 2 is passed over and the wider 2560x1600 at position 1 is set. Without a match, width is
// compared before height, and an equal mode does not replace an earlier one. Mode 0 is the result
// when no mode could be queried, even with an empty list.
INSTANTIATE_TEST_SUITE_P(
    Choices, DisplayModeTest,
    ::testing::Values(
        // The preferred mode is set at once; later modes are not asked about.
        DisplayCase{"PreferredFound", {k1280x800, k800x600, k1024x768, k1920x1080, k2560x1600}, 1920, 1080, 3,
                    {0, 1, 2, 3}},
        DisplayCase{"PreferredNotOffered", {k800x600, k1024x768, k2560x1600}, 1920, 1080, 0, {0, 1, 2}},
        DisplayCase{"OnlyWidthPreferred", {k800x600, k2560x1600, k1920x1080}, 1920, 0, 1, {0, 1, 2}},
        DisplayCase{"OnlyHeightPreferred", {k800x600, k2560x1600, k1920x1080}, 0, 1080, 1, {0, 1, 2}},
        DisplayCase{"WidthDecidesFirst", {k1600x1200, k1920x1080}, 0, 0, 1, {0, 1}},
        DisplayCase{"HeightBreaksAWidthTie", {k1920x1080, {1920, 1200}, k800x600}, 0, 0, 1, {0, 1, 2}},
        DisplayCase{"TiesKeepTheLowerMode", {k800x600, k2560x1600, k1024x768, k2560x1600}, 0, 0, 1, {0, 1, 2, 3}},
        DisplayCase{"UnqueryableModesAreLeftOut", {k800x600, kUnqueryable, k1024x768}, 0, 0, 2, {0, 1, 2}},
        DisplayCase{"ARecordTooShortIsLeftOut", {k800x600, kShortRecord, k1024x768}, 0, 0, 2, {0, 1, 2}},
        DisplayCase{"UnqueryablePreferredIsNotFound", {k800x600, {1920, 1080, EFI_UNSUPPORTED}}, 1920, 1080, 0,
                    {0, 1}},
        DisplayCase{"AllQueriesFail", {kUnqueryable, kUnqueryable}, 0, 0, 0, {0, 1}},
        DisplayCase{"NoModes", {}, 0, 0, 0, {}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

class DisplayModeSetupTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }
};

TEST_F(DisplayModeSetupTest, WithoutGraphicsOutputNothingHappens) {
  platform.SetPcd32(631, 1920);
  platform.SetPcd32(632, 1080);
  SelectDisplayMode();
  EXPECT_EQ(platform.CallCount("TokenPcd.Get32"), 0u);
  EXPECT_TRUE(platform.graphics.SetModes.empty());
}

// The stock virtual-machine firmware answers 631 and 632 with a value of its
// own that no mode has; with the display settings absent from the record the
// driver never asks, and the largest mode wins.
TEST_F(DisplayModeSetupTest, AbsentDisplaySettingsGiveTheLargestModeWithoutAskingThePcd) {
  platform.graphics.Install({k1280x800, k800x600, k2560x1600, k1920x1080});
  platform.SetPcd32(631, 1014831420);
  platform.SetPcd32(632, 1014831420);
  SETTING_TOKEN Tokens[PLATFORM_SETTING_COUNT];
  for (UINTN i = 0; i < PLATFORM_SETTING_COUNT; ++i) Tokens[i] = DEFAULT_SETTING_TOKENS[i];
  Tokens[UINTN(PLATFORM_SETTING::PREFERRED_HORIZONTAL_RESOLUTION)].Present = FALSE;
  Tokens[UINTN(PLATFORM_SETTING::PREFERRED_VERTICAL_RESOLUTION)].Present = FALSE;
  platform.SetDriverSettings(MakeSettingsRecord(Tokens, PLATFORM_TOKEN_SPACE_GUID));
  SelectDisplayMode();
  EXPECT_EQ(platform.graphics.SetModes, Modes{2});
  EXPECT_EQ(platform.CallCount("TokenPcd.Get32"), 0u);
}

// Mode 0 is already the largest, so the choice falls on it. The single "0" among the calls shows
// both that the set is not skipped and that its failure leads to no second attempt.
TEST_F(DisplayModeSetupTest, TheCurrentModeIsSetAgainAndAFailedSetIsNotRetried) {
  platform.graphics.Install({k2560x1600, k800x600});
  platform.FailCall("GraphicsOutput.SetMode", 1, EFI_DEVICE_ERROR);
  SelectDisplayMode();
  EXPECT_EQ(platform.CallArgs("GraphicsOutput.SetMode"), std::vector<std::string>{"0"});
}

TEST_F(DisplayModeSetupTest, ThePreferredResolutionIsReadForEachQueriedMode) {
  platform.graphics.Install({k800x600, kUnqueryable, k1920x1080});
  platform.SetPcd32(631, 1920);
  platform.SetPcd32(632, 1080);
  SelectDisplayMode();
  EXPECT_EQ(platform.CallArgs("TokenPcd.Get32"), (std::vector<std::string>{"631", "632", "631", "632"}));
  EXPECT_EQ(platform.graphics.SetModes, Modes{2});
}

}  // namespace
