// The cost budgets of the driver that do not depend on timing: the image fits
// the flash set aside for it, a recovery launch makes no more firmware calls
// and holds no more pool than docs/performance.md records for each measured
// platform (so its calls grow linearly with the platform), and repeated
// launches hold no more pool than the first. tools/bench.sh measures the same
// platforms (bench/).
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>

#include "bench/launch_budget.h"
#include "bench/host_platforms.h"
#include "hostfw/platform_test.h"

#ifndef RECOVERY_LAUNCH_EFI
#error "RECOVERY_LAUNCH_EFI must name the built driver image"
#endif

namespace bench {
void PrintTo(const LaunchBudget &Budget, std::ostream *Out) {
  *Out << "size " << Budget.Size << ", at most " << Budget.MaxCalls << " calls and " << Budget.MaxPoolBytes
       << " bytes of pool";
}
}  // namespace bench

namespace {

constexpr size_t kImageBudgetBytes = 48 * 1024;
constexpr size_t kSessionLaunches = 1000;

TEST(ImageBudget, RecoveryLaunchEfiFitsIn48KiB) {
  std::ifstream Image(RECOVERY_LAUNCH_EFI, std::ios::binary | std::ios::ate);
  ASSERT_TRUE(Image) << "cannot read " << RECOVERY_LAUNCH_EFI;
  const std::streamoff Size = Image.tellg();
  ASSERT_GT(Size, 0);
#ifdef RECOVERY_LAUNCH_NARRATES
  // The budget is the shipped image's; a bring-up build carries its lines.
  GTEST_SKIP() << "this build was configured with RL_DEBUG_LOG=ON: RecoveryLaunch.efi narrates (" << Size
               << " bytes)";
#endif
  EXPECT_LE(size_t(Size), kImageBudgetBytes) << "RecoveryLaunch.efi is " << Size << " bytes";
}

// Between two measured sizes of a platform, every added item may add the same
// number of calls as between the two sizes below: a figure that grows faster
// than the platform is not a budget for a linear launch.
TEST(LaunchBudgets, CallsGrowLinearlyWithThePlatform) {
  for (const bench::GrowthInfo &Info : bench::Growths()) {
    SCOPED_TRACE(Info.Name);
    ASSERT_GE(Info.Sizes.size(), 3u);
    size_t FirstStep = 0;
    for (size_t i = 1; i < Info.Sizes.size(); ++i) {
      const bench::LaunchBudget *Below = bench::LaunchBudgetFor(Info.Kind, Info.Sizes[i - 1]);
      const bench::LaunchBudget *Here = bench::LaunchBudgetFor(Info.Kind, Info.Sizes[i]);
      ASSERT_NE(Below, nullptr) << "no budget for " << Info.Sizes[i - 1];
      ASSERT_NE(Here, nullptr) << "no budget for " << Info.Sizes[i];
      ASSERT_GE(Here->MaxCalls, Below->MaxCalls);
      const size_t Added = Info.Sizes[i] - Info.Sizes[i - 1];
      ASSERT_EQ((Here->MaxCalls - Below->MaxCalls) % Added, 0u) << "size " << Info.Sizes[i];
      const size_t PerItem = (Here->MaxCalls - Below->MaxCalls) / Added;
      if (i == 1) FirstStep = PerItem;
      EXPECT_EQ(PerItem, FirstStep) << "calls per added item from size " << Info.Sizes[i - 1] << " to "
                                    << Info.Sizes[i];
    }
  }
}

class LaunchBudgetTest : public hostfw::PlatformTest, public ::testing::WithParamInterface<bench::LaunchBudget> {};

TEST_P(LaunchBudgetTest, CallsAndPoolStayWithinTheRecordedFigures) {
  const bench::LaunchBudget &Budget = GetParam();
  bench::BuildPlatform(platform, Budget.Kind, Budget.Size);
  const bench::LaunchCost Cost = bench::MeasureLaunch(platform);

  // Both attempts ran to their images, so every step was paid for.
  EXPECT_EQ(Cost.Result, EFI_LOAD_ERROR);
  EXPECT_EQ(Cost.ImagesStarted, 2u);
  EXPECT_LE(Cost.Calls, Budget.MaxCalls) << "a launch on this platform now makes " << Cost.Calls
                                          << " firmware calls; a change that needs more says why and raises "
                                             "the figure in bench/launch_budget.h";
  EXPECT_LE(Cost.PoolPeak, Budget.MaxPoolBytes) << "a launch on this platform now holds up to " << Cost.PoolPeak
                                                << " bytes of pool at once";
  EXPECT_EQ(Cost.PoolAfter, Cost.PoolBefore);
}

std::string BudgetName(const ::testing::TestParamInfo<bench::LaunchBudget> &Info) {
  for (const bench::GrowthInfo &Growth : bench::Growths())
    if (Growth.Kind == Info.param.Kind) {
      std::string Name = Growth.Name;
      for (char &C : Name)
        if (C == ' ' || C == '-') C = '_';
      return Name + "_" + std::to_string(Info.param.Size);
    }
  return std::to_string(Info.index);
}

INSTANTIATE_TEST_SUITE_P(MeasuredPlatforms, LaunchBudgetTest, ::testing::ValuesIn(bench::kLaunchBudgets), BudgetName);

// A search over two USB sticks connects the host controller and each stick
// once, and reads each stick's first block once, however many volumes it
// walks; it leaves no pool behind, and holds no more at once than the
// volumes call for.
class UsbSearchBudgetTest : public hostfw::PlatformTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(UsbSearchBudgetTest, EachDeviceIsConnectedOncePerSearch) {
  bench::BuildUsbSearchPlatform(platform, GetParam());
  const bench::LaunchCost Cost = bench::MeasureUsbSearch(platform);
  EXPECT_EQ(Cost.Result, EFI_NOT_FOUND);
  EXPECT_EQ(Cost.PerService.at("ConnectController"), 3u);
  EXPECT_EQ(Cost.PerService.at("BlockIo.ReadBlocks"), 2u);
  EXPECT_EQ(Cost.PoolAfter, Cost.PoolBefore);
  // The paths a search keeps to end on a repeat grow with the volumes, not
  // faster: about 320 bytes a volume on this platform.
  const size_t Volumes = 2 * GetParam();
  EXPECT_LE(Cost.PoolPeak - Cost.PoolBefore, 512 * Volumes + 1024);
}

INSTANTIATE_TEST_SUITE_P(VolumesPerStick, UsbSearchBudgetTest, ::testing::ValuesIn(bench::UsbSearchSizes()));

class RepeatedLaunchTest : public hostfw::PlatformTest {};

TEST_F(RepeatedLaunchTest, ThousandLaunchesHoldNoMorePoolThanTheFirst) {
  bench::BuildPlatform(platform, bench::Growth::FileSystemVolumes, 1);
  const bench::LaunchCost First = bench::MeasureLaunch(platform);
  ASSERT_EQ(First.ImagesStarted, 2u);
  const size_t Blocks = platform.pool.Outstanding().size();
  for (size_t Launch = 2; Launch <= kSessionLaunches; ++Launch) {
    const bench::LaunchCost Cost = bench::MeasureLaunch(platform);
    ASSERT_EQ(Cost.ImagesStarted, 2u) << "launch " << Launch;
    ASSERT_EQ(Cost.PoolAfter, First.PoolAfter) << "launch " << Launch;
    ASSERT_EQ(platform.pool.Outstanding().size(), Blocks) << "launch " << Launch;
    ASSERT_LE(Cost.PoolPeak, First.PoolPeak) << "launch " << Launch;
  }
}

}  // namespace
