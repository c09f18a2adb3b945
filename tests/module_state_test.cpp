// A second load of the driver after a launch: the dispatcher's fresh image
// holds none of what the first one found or cached, so on the same platform
// state the second start and launch must ask the firmware for the same things,
// in the same order, and end the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "boot/boot_sequence.h"
#include "boot/platform_checks.h"
#include "boot/vendor_policy.h"
#include "core/platform_config.h"
#include "core/recovery_launch_guid.h"
#include "core/vendor_guids.h"
#include "devpath/file_short_form.h"
#include "devpath/ram_disk.h"
#include "entry/driver_entry.h"
#include "hostfw/boot_sectors.h"
#include "hostfw/path_builder.h"
#include "hostfw/pe_builder.h"
#include "hostfw/platform_test.h"
#include "loadopt/vendor_boot_order.h"
#include "messages/secure_boot_prompt.h"
#include "recovery/launch_recovery.h"
#include "uefi/guids.h"
#include "uefi/protocols/loaded_image.h"

namespace {

using hostfw::Bytes;

const std::u16string WBM = u"EFI\\Microsoft\\Boot\\bootmgfw.efi";
const std::u16string RL = u"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi";

// A RAM disk lies in whatever pages each load got: its node's addresses are
// left out of a comparison.
Bytes WithoutRamDiskAddresses(Bytes Path) {
  for (size_t At = 0; At + 4 <= Path.size();) {
    const size_t Length = size_t(Path[At + 2]) | size_t(Path[At + 3]) << 8;
    if (Length < 4 || At + Length > Path.size()) break;
    if (Path[At] == MEDIA_DEVICE_PATH && Path[At + 1] == MEDIA_RAM_DISK_DP && Length >= 20)
      std::fill(Path.begin() + At + 4, Path.begin() + At + 20, 0);
    At += Length;
  }
  return Path;
}

// What the platform sees of one start and launch.
struct Observed {
  EFI_STATUS Entry = EFI_SUCCESS;
  EFI_STATUS Launch = EFI_SUCCESS;
  EFI_STATUS NetworkBoot = EFI_SUCCESS;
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
    // The recovery volume's disk holds a BitLocker volume too, and the
    // platform allows the mode switch: the encrypted-disk measures look up
    // and keep the platform mode service.
    EFI_HANDLE Disk = platform.disks.AddGptDisk(hostfw::Path({hostfw::AcpiRootNode(), hostfw::PciNode(0, 2)}));
    platform.disks.AddGptVolume(Disk, hostfw::VolumeSpec{{{WBM, BootManager}, {RL, RecoveryLoader}}}, 4096);
    platform.disks.Write(platform.disks.AddGptVolume(Disk, std::nullopt, 1024), 0, hostfw::BitLockerBootSector());
    Bytes Factory(20, 0);
    Factory[19] = 1;
    platform.SetVariable(u"FactoryConfigFlags", FACTORY_CONFIG_FLAGS_GUID, hostfw::kNvBsRt, Factory);
    platform.SetPcdBool(619, true);
    platform.vendor.InstallPlatformMode(7);
    // Secure Boot refuses the recovery loader: the prompt looks up and keeps
    // the caller scope service.
    platform.hii.Install();
    platform.prompt.InstallDialog();
    platform.prompt.InstallCallerScope();
    platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                         {1});
    platform.images.Define(RecoveryLoader, {EFI_SECURITY_VIOLATION});
    // A network option whose device hands over a disk image: its boot looks
    // up and keeps the RAM disk service.
    platform.loadFiles.AddFileSystemDevice(NicPath, {Bytes(6000, 0xE5), hostfw::VolumeSpec{{{DEFAULT_BOOT_FILE, NetLoader}}}});
    // The vendor policy caches these on first use, the status code protocol
    // is looked up once: what a second load must find out for itself.
    Bytes Order(VENDOR_BOOT_ORDER_SIZE, 0);
    platform.SetVariable(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID, hostfw::kNvBsRt, Order);
    platform.SetVariable(VENDOR_BOOT_OPTIONS_NAME, VENDOR_VARIABLE_GUID, hostfw::kNvBsRt, {0, 0, 0, 0, 1, 1, 0, 0});
    platform.images.DefineDefault({EFI_SUCCESS, [](hostfw::ImageRun &) { return EFI_ABORTED; }});
  }

  EFI_LOADED_IMAGE_PROTOCOL OwnImage = {};
  const Bytes BootManager = hostfw::BuildPeImage({.Payload = {0xC3, 'M'}});
  const Bytes RecoveryLoader = hostfw::BuildPeImage({.Payload = {0xC3, 'R'}});
  const Bytes NetLoader = hostfw::BuildPeImage({.Payload = {0xC3, 'N'}});
  const Bytes NicPath = hostfw::Path({hostfw::AcpiRootNode(), hostfw::PciNode(0, 3),
                                      hostfw::Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, {'h', 't', 't', 'p'})});

  // The network option booted through the driver's own boot manager.
  EFI_STATUS BootFromTheNetwork() {
    BOOT_LOAD_OPTION Record = {};
    const Bytes Uri = hostfw::Path({hostfw::Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, {'h', 't', 't', 'p'})});
    EFI_STATUS Status = InitializeLoadOption(&Record, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT,
                                             LOAD_OPTION_ACTIVE, u"network", hostfw::AsPath(Uri), nullptr, 0, nullptr);
    if (Status != EFI_SUCCESS) return Status;
    LaunchLoadOption(&Record);
    Status = Record.BootStatus;
    FreeLoadOption(&Record);
    return Status;
  }

  Observed StartAndLaunch() {
    const size_t Calls = platform.calls.All().size();
    const size_t Codes = platform.statusCodes.Reports.size();
    const size_t Runs = platform.images.Runs.size();
    Observed O;
    O.Entry = platform.StartDriver();
    O.Launch = LaunchRecovery();
    O.NetworkBoot = BootFromTheNetwork();
    for (size_t i = Calls; i < platform.calls.All().size(); ++i)
      O.Calls.push_back(platform.calls.All()[i].Service + "(" + platform.calls.All()[i].Args + ")");
    for (size_t i = Codes; i < platform.statusCodes.Reports.size(); ++i)
      O.StatusCodes.push_back(platform.statusCodes.Reports[i].Value);
    for (size_t i = Runs; i < platform.images.Runs.size(); ++i)
      O.Started.push_back(hostfw::Cat(
          {WithoutRamDiskAddresses(platform.images.Runs[i].DevicePath), platform.images.Runs[i].LoadOptions}));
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
  // The boot manager and the network loader started; every module cache was
  // filled along the way.
  ASSERT_EQ(First.Started.size(), 2u);
  ASSERT_EQ(First.NetworkBoot, EFI_ABORTED);
  ASSERT_FALSE(First.StatusCodes.empty());
  ASSERT_EQ(platform.vendor.ModeWrites, (std::vector<UINT32>{2, 7}));
  ASSERT_EQ(platform.prompt.Dialogs.size(), 1u);
  ASSERT_TRUE(platform.ramDisks.Live().empty());
  ASSERT_NE(PlatformModeProtocol, nullptr);
  ASSERT_NE(RamDiskProtocol, nullptr);
  ASSERT_NE(CallerScopeProtocol, nullptr);

  // The first image goes away with its protocol; the variables are put back
  // as they were, so only the driver's own state could tell the loads apart.
  platform.handles.Uninstall(platform.ImageHandle(), RECOVERY_LAUNCH_GUID);
  const std::vector<hostfw::Variable> After = platform.variables.All();
  for (const hostfw::Variable &V : After) platform.variables.Erase(V.Name, V.Guid);
  for (const hostfw::Variable &V : Before) platform.SetVariable(V.Name, V.Guid, V.Attributes, V.Data);

  const Observed Second = StartAndLaunch();
  EXPECT_EQ(Second.Entry, First.Entry);
  EXPECT_EQ(Second.Launch, First.Launch);
  EXPECT_EQ(Second.NetworkBoot, First.NetworkBoot);
  EXPECT_EQ(Second.Calls, First.Calls);
  EXPECT_EQ(Second.StatusCodes, First.StatusCodes);
  EXPECT_EQ(Second.Started, First.Started);
  EXPECT_EQ(Second.Variables, First.Variables);
}

}  // namespace
