// A second load of the driver after a launch: the dispatcher's fresh image
// holds none of what the first one found or cached, so on the same platform
// state the second start and launch must ask the firmware for the same things,
// in the same order, and end the same way.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "boot/vendor_policy.h"
#include "core/driver_entry.h"
#include "core/recovery_launch_guid.h"
#include "core/vendor_guids.h"
#include "hostfw/path_builder.h"
#include "hostfw/pe_builder.h"
#include "hostfw/platform_test.h"
#include "loadopt/vendor_boot_order.h"
#include "recovery/launch_recovery.h"
#include "uefi/protocols/loaded_image.h"

namespace {

using hostfw::Bytes;

const std::u16string WBM = u"EFI\\Microsoft\\Boot\\bootmgfw.efi";
const std::u16string RL = u"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi";

// What the platform sees of one start and launch.
struct Observed {
  EFI_STATUS Entry = EFI_SUCCESS;
  EFI_STATUS Launch = EFI_SUCCESS;
  std::vector<std::string> Calls;  // service and argument summary
  std::vector<EFI_STATUS_CODE_VALUE> StatusCodes;
  std::vector<Bytes> Started;  // path and load options of each started image
  std::vector<std::tuple<std::u16string, Bytes, UINT32, Bytes>> Variables;  // name, GUID, attributes, data
};

class ModuleStateTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    // As on firmware, the image handle carries its loaded image: it outlives
    // the protocol the first load installed and the second load installs again.
    platform.InstallProtocol(platform.ImageHandle(), EFI_LOADED_IMAGE_PROTOCOL_GUID, &OwnImage);
    platform.statusCodes.Install();
    const Bytes Nodes = hostfw::Cat({hostfw::PciNode(0, 2), hostfw::GptPartitionNode(1, 2048, 65536, 2)});
    const Bytes Image = hostfw::BuildPeImage({.Payload = {0xC3, 'M'}});
    platform.files.AddVolume(hostfw::Cat({Nodes, hostfw::EndEntire()}), {{{WBM, Image}, {RL, Image}}});
    // The vendor policy caches these on first use, the status code protocol
    // is looked up once: what a second load must find out for itself.
    Bytes Order(VENDOR_BOOT_ORDER_SIZE, 0);
    platform.SetVariable(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID, hostfw::kNvBsRt, Order);
    platform.SetVariable(VENDOR_BOOT_OPTIONS_NAME, VENDOR_VARIABLE_GUID, hostfw::kNvBsRt, {0, 0, 0, 0, 1, 1, 0, 0});
    platform.images.DefineDefault({EFI_SUCCESS, [](hostfw::ImageRun &) { return EFI_ABORTED; }});
  }

  EFI_LOADED_IMAGE_PROTOCOL OwnImage = {};

  Observed StartAndLaunch() {
    const size_t Calls = platform.calls.All().size();
    const size_t Codes = platform.statusCodes.Reports.size();
    const size_t Runs = platform.images.Runs.size();
    Observed O;
    O.Entry = platform.StartDriver();
    O.Launch = LaunchRecovery();
    for (size_t i = Calls; i < platform.calls.All().size(); ++i)
      O.Calls.push_back(platform.calls.All()[i].Service + "(" + platform.calls.All()[i].Args + ")");
    for (size_t i = Codes; i < platform.statusCodes.Reports.size(); ++i)
      O.StatusCodes.push_back(platform.statusCodes.Reports[i].Value);
    for (size_t i = Runs; i < platform.images.Runs.size(); ++i)
      O.Started.push_back(hostfw::Cat({platform.images.Runs[i].DevicePath, platform.images.Runs[i].LoadOptions}));
    for (const hostfw::Variable &V : platform.variables.All()) {
      const auto *Guid = reinterpret_cast<const UINT8 *>(&V.Guid);
      O.Variables.emplace_back(V.Name, Bytes(Guid, Guid + sizeof V.Guid), V.Attributes, V.Data);
    }
    // The vendor cache lives as long as the load that read it.
    if (VendorBootOrderCache != nullptr) platform.Keep(VendorBootOrderCache);
    if (VendorBootOptionsCache != nullptr) platform.Keep(VendorBootOptionsCache);
    return O;
  }
};

TEST_F(ModuleStateTest, SecondLoadAfterALaunchBehavesLikeTheFirst) {
  const std::vector<hostfw::Variable> Before = platform.variables.All();
  const Observed First = StartAndLaunch();
  ASSERT_EQ(First.Entry, EFI_SUCCESS);
  ASSERT_EQ(First.Started.size(), 2u);
  ASSERT_FALSE(First.StatusCodes.empty());

  // The first image goes away with its protocol; the variables are put back
  // as they were, so only the driver's own state could tell the loads apart.
  platform.handles.Uninstall(platform.ImageHandle(), RECOVERY_LAUNCH_GUID);
  const std::vector<hostfw::Variable> After = platform.variables.All();
  for (const hostfw::Variable &V : After) platform.variables.Erase(V.Name, V.Guid);
  for (const hostfw::Variable &V : Before) platform.SetVariable(V.Name, V.Guid, V.Attributes, V.Data);

  const Observed Second = StartAndLaunch();
  EXPECT_EQ(Second.Entry, First.Entry);
  EXPECT_EQ(Second.Launch, First.Launch);
  EXPECT_EQ(Second.Calls, First.Calls);
  EXPECT_EQ(Second.StatusCodes, First.StatusCodes);
  EXPECT_EQ(Second.Started, First.Started);
  EXPECT_EQ(Second.Variables, First.Variables);
}

}  // namespace
