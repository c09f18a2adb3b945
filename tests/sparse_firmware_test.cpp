// A recovery launch on firmware that offers only what UEFI itself promises, as
// U-Boot's UEFI does: no Graphics Output, no PCD database of either kind, no
// HOB list, no DXE Services Table, no status code protocol, and a
// ConnectController that answers EFI_NOT_FOUND. Every measure that needs one
// of them is skipped and both loaders still boot; the cold-reset gate works
// from its variable and the reset alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/vendor_guids.h"
#include "hostfw/path_builder.h"
#include "hostfw/pe_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "recovery/cold_reset_gate.h"
#include "recovery/launch_recovery.h"
#include "recovery/tcg_discovery.h"
#include "uefi/dxe_services.h"
#include "uefi/guids.h"
#include "uefi/hob.h"

namespace {

using hostfw::Bytes;

const std::u16string WBM = u"EFI\\Microsoft\\Boot\\bootmgfw.efi";
const std::u16string RL = u"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi";

class SparseFirmwareTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    platform.RemoveConfigurationTable(EFI_HOB_LIST_GUID);
    platform.RemoveConfigurationTable(DXE_SERVICES_TABLE_GUID);
    platform.pcd.RemoveTokenProtocol();
    platform.pcd.RemovePiProtocol();
    platform.FailEveryCall("ConnectController", EFI_NOT_FOUND);
    ASSERT_EQ(platform.StartDriver(), EFI_SUCCESS);
    platform.files.AddVolume(hostfw::Cat({Nodes, hostfw::EndEntire()}), {{{WBM, WbmImage}, {RL, RlImage}}});
    for (const Bytes *Image : {&RlImage, &WbmImage})
      platform.images.Define(*Image, {EFI_SUCCESS, [this, Image](hostfw::ImageRun &Run) {
                                        Started.push_back(Image == &RlImage ? "recovery" : "windows");
                                        Options.push_back(Run.LoadOptions);
                                        return EFI_SUCCESS;
                                      }});
  }

  std::optional<Bytes> Mark() const { return platform.GetVariable(COLD_RESET_MARK_NAME, VENDOR_VARIABLE_GUID); }

  const Bytes Nodes = hostfw::Cat({hostfw::PciNode(0, 1), hostfw::GptPartitionNode(2, 67584, 65536, 1)});
  const Bytes WbmImage = hostfw::BuildPeImage({.Payload = {0xC3, 'W'}});
  const Bytes RlImage = hostfw::BuildPeImage({.Payload = {0xC3, 'R'}});
  std::vector<std::string> Started;
  std::vector<Bytes> Options;
};

TEST_F(SparseFirmwareTest, BothLoadersBootWithoutTheOptionalServices) {
  EXPECT_EQ(DxeServices, nullptr);
  EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
  EXPECT_EQ(Started, (std::vector<std::string>{"recovery", "windows"}));
  ASSERT_EQ(Options.size(), 2u);
  EXPECT_EQ(Options[1], hostfw::U16Bytes(u" /RecoveryBCD"));
  // The option each attempt booted is stored, as on any firmware.
  EXPECT_TRUE(platform.GetVariable(u"Boot0000", EFI_GLOBAL_VARIABLE).has_value());
  EXPECT_EQ(platform.GetVariable(u"BootCurrent", EFI_GLOBAL_VARIABLE), std::nullopt);
  EXPECT_TRUE(platform.resets.empty());
  // Each attempt asked to connect its path and went on past the refusal.
  EXPECT_GE(platform.CallCount("ConnectController"), 2u);
}

TEST_F(SparseFirmwareTest, ColdResetGateNeedsNoPlatformConfiguration) {
  platform.securityDevices.AddTcgDrive(FEATURE_OPAL_V2, 0x03);
  // Without a PCD database the gate's off switch reads as off: the first
  // request marks and resets cold before anything boots.
  std::optional<hostfw::PlatformReset> Reset = hostfw::ExpectReset([] { LaunchRecovery(); });
  ASSERT_TRUE(Reset.has_value());
  EXPECT_EQ(Reset->Type, EfiResetCold);
  EXPECT_EQ(Mark(), Bytes{0x00});
  EXPECT_TRUE(Started.empty());

  // The start after the reset finds the mark, clears it and boots.
  EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
  EXPECT_EQ(Mark(), std::nullopt);
  EXPECT_EQ(Started, (std::vector<std::string>{"recovery", "windows"}));
  EXPECT_EQ(platform.resets.size(), 1u);
}

}  // namespace
