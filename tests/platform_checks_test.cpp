// The measures of an encrypted-disk boot: the platform mode switch and its
// consent, putting the mode back, and the one-time USB host connect with the
// platform's say in it.
#include "boot/platform_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "boot/boot_sequence.h"
#include "boot/usb_connect.h"
#include "core/vendor_guids.h"
#include "hostfw/boot_sectors.h"
#include "hostfw/path_builder.h"
#include "hostfw/pe_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "uefi/protocols/pci_io.h"
#include "uefi/protocols/platform_mode.h"
#include "uefi/protocols/usb_connect_setting.h"
#include "uefi/protocols/usb_connect_skip.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;
using hostfw::Path;

// Both constants are keys of boolean PCDs on the simulated platform. The tests set the first
// through SetPcdBool and look for the second in the recorded writes, as the pair {527, true}. They
// are spelled out as numbers, so the tests fail if the code under test moves to other ones.
constexpr UINTN kEncryptedBootModeEnable = 619;
constexpr UINTN kUsbHostsConnected = 527;

// The option built in SetUp names a file on an MBR volume that does not look encrypted yet. A test
// first arranges the platform, calling Encrypt() if the measures are meant to apply, and only then
// hands &Option to PrepareEncryptedDiskBoot.
class PlatformChecksTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    platform.AttachDriver();
    EFI_HANDLE Disk = platform.disks.AddMbrDisk(DiskPath);
    Volume = platform.disks.AddMbrVolume(Disk, std::nullopt);
    // The path starts from the bytes installed on the volume's own handle, so the option leads
    // back to the volume whose boot sector Encrypt() writes.
    Bytes FilePath = hostfw::PathBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        platform.handles.Interface(Volume, EFI_DEVICE_PATH_PROTOCOL_GUID)));
    const Bytes File = hostfw::FileNode(u"EFI\\Microsoft\\Boot\\bootmgfw.efi");
    // The end node of a device path is four bytes long, so inserting at end() - 4 puts the file
    // node between the volume's nodes and the terminator. Appended after the terminator, the file
    // name would lie outside the path.
    FilePath.insert(FilePath.end() - 4, File.begin(), File.end());
    ASSERT_EQ(InitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                                   u"Windows Boot Manager", AsPath(FilePath), nullptr, 0, nullptr),
              EFI_SUCCESS);
  }
  void TearDown() override {
    // The option is freed before the base class takes down the simulated platform it was built on.
    FreeLoadOption(&Option);
    hostfw::PlatformTest::TearDown();
  }

  void Encrypt() { platform.disks.Write(Volume, 0, hostfw::BitLockerBootSector()); }
  // Every byte but number 19 is 0xFF, so only byte 19 or the size can make the flags refuse. A
  // size of 20 is the smallest that holds byte 19; with 19 the indexes end at 18, and the guard
  // keeps the write inside the buffer.
  void SetFactoryFlags(size_t Size, UINT8 Byte19) {
    Bytes Flags(Size, 0xFF);
    if (Size > 19) Flags[19] = Byte19;
    platform.SetVariable(u"FactoryConfigFlags", FACTORY_CONFIG_FLAGS_GUID, hostfw::kNvBsRt, Flags);
  }
  // Everything the mode switch needs, with the platform in mode 7.
  void AllowModeSwitch() {
    Encrypt();
    SetFactoryFlags(20, 1);
    platform.SetPcdBool(kEncryptedBootModeEnable, true);
    platform.vendor.InstallPlatformMode(7);
  }
  size_t Lookups(const EFI_GUID &Guid) const {
    size_t N = 0;
    // Each comparison adds 0 or 1, so the sum is the number of LocateProtocol calls made for this
    // GUID, whether or not they found anything.
    for (const std::string &Args : platform.CallArgs("LocateProtocol")) N += Args == hostfw::GuidText(Guid);
    return N;
  }
  // Reads and writes are added up, so a result of 0 shows that an installed service was left
  // entirely alone.
  size_t ModeCalls() const {
    return platform.CallCount("PlatformMode.ReadMode") + platform.CallCount("PlatformMode.WriteMode");
  }
  // Gives the controllers in call order and keeps repeats, so a retry shows up as a second entry.
  // It also checks how each connect was made: recursive and without a remaining path. The checks
  // are EXPECT and not ASSERT because ASSERT needs a function that returns void.
  std::vector<EFI_HANDLE> Connected() const {
    std::vector<EFI_HANDLE> Handles;
    for (const hostfw::ConnectCall &Call : platform.controllers.Connects) {
      EXPECT_TRUE(Call.RemainingNull);
      EXPECT_TRUE(Call.Recursive);
      Handles.push_back(Call.Controller);
    }
    return Handles;
  }

  const Bytes DiskPath = Path({hostfw::AcpiRootNode(), hostfw::PciNode(2, 0x1F)});
  EFI_HANDLE Volume = nullptr;
  BOOT_LOAD_OPTION Option = {};
};

TEST_F(PlatformChecksTest, ModeIsSwitchedForTheBootAndPutBack) {
  AllowModeSwitch();

  const EncryptedDiskBootState State = PrepareEncryptedDiskBoot(&Option);
  EXPECT_TRUE(State.Overridden);
  EXPECT_TRUE(State.ModeRead);
  EXPECT_EQ(State.SavedMode, 7u);
  EXPECT_EQ(platform.vendor.ModeWrites, (std::vector<UINT32>{2}));

  RestorePlatformMode(State);
  EXPECT_EQ(platform.vendor.ModeWrites, (std::vector<UINT32>{2, 7}));
  EXPECT_EQ(platform.vendor.Mode, 7u);
  // Found once, then kept.
  EXPECT_EQ(Lookups(PLATFORM_MODE_PROTOCOL_GUID), 1u);
}

// Each case takes away one condition and leaves the others met, so a refusal can only come from
// the one it names.
TEST_F(PlatformChecksTest, ModeSwitchNeedsTheFactoryAndThePlatformToAgree) {
  struct Case {
    const char *Name;
    std::optional<size_t> FlagsSize;  // nullopt: no variable
    UINT8 Byte19;
    bool Enable;
  } Cases[] = {
      {"no factory flags", std::nullopt, 1, true},
      {"byte 19 zero", 20, 0, true},
      {"flags too short to hold byte 19", 19, 1, true},
      {"platform switch off", 20, 1, false},
  };
  Encrypt();
  platform.vendor.InstallPlatformMode(7);
  // With bit 0 of the register clear, the USB part reads the register and stops there. That keeps
  // connects out of this test and makes the cost of each round a fixed two port accesses.
  platform.SetCmos(USB_CONNECT_CMOS_REGISTER, 0);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The variable outlives a round, so a case without a size would otherwise see the flags of the
    // case before it.
    platform.variables.Erase(u"FactoryConfigFlags", FACTORY_CONFIG_FLAGS_GUID);
    if (C.FlagsSize) SetFactoryFlags(*C.FlagsSize, C.Byte19);
    platform.SetPcdBool(kEncryptedBootModeEnable, C.Enable);
    // The access log grows over all rounds, so each round is measured from its own starting count.
    const size_t CmosBefore = platform.cmos.Accesses().size();

    const EncryptedDiskBootState State = PrepareEncryptedDiskBoot(&Option);

    EXPECT_FALSE(State.Overridden);
    EXPECT_EQ(State.SavedMode, 0u);
    EXPECT_EQ(ModeCalls(), 0u);
    // The USB part still asks the platform.
    EXPECT_EQ(platform.cmos.Accesses().size(), CmosBefore + 2);
  }
  EXPECT_EQ(platform.vendor.Mode, 7u);
}

TEST_F(PlatformChecksTest, AModeThatCannotBeReadIsSwitchedButNotPutBack) {
  AllowModeSwitch();
  platform.SetCmos(USB_CONNECT_CMOS_REGISTER, 0);
  platform.FailCall("PlatformMode.ReadMode", 1, EFI_DEVICE_ERROR);

  const EncryptedDiskBootState State = PrepareEncryptedDiskBoot(&Option);

  // The boot still gets its mode; after it no 0 the platform never had is
  // written back.
  EXPECT_TRUE(State.Overridden);
  EXPECT_FALSE(State.ModeRead);
  EXPECT_EQ(State.SavedMode, 0u);
  EXPECT_EQ(platform.vendor.ModeWrites, (std::vector<UINT32>{2}));
  RestorePlatformMode(State);
  EXPECT_EQ(platform.vendor.ModeWrites, (std::vector<UINT32>{2}));
  // The USB part still asks the platform.
  EXPECT_EQ(platform.cmos.Accesses().size(), 2u);
}

TEST_F(PlatformChecksTest, WithoutTheModeServiceTheSwitchIsOnlyMarked) {
  Encrypt();
  SetFactoryFlags(20, 1);
  platform.SetPcdBool(kEncryptedBootModeEnable, true);

  const EncryptedDiskBootState State = PrepareEncryptedDiskBoot(&Option);
  EXPECT_TRUE(State.Overridden);
  EXPECT_FALSE(State.ModeRead);
  EXPECT_EQ(State.SavedMode, 0u);
  // Looked up for the read and for the switch; nothing to put back.
  EXPECT_EQ(Lookups(PLATFORM_MODE_PROTOCOL_GUID), 2u);
  RestorePlatformMode(State);
  EXPECT_EQ(Lookups(PLATFORM_MODE_PROTOCOL_GUID), 2u);

  // Not found is not kept: the service is looked up again, and used once it
  // is there.
  platform.vendor.InstallPlatformMode(3);
  SetPlatformMode(9);
  EXPECT_EQ(platform.vendor.ModeWrites, (std::vector<UINT32>{9}));
  EXPECT_EQ(Lookups(PLATFORM_MODE_PROTOCOL_GUID), 3u);
}

// All that the mode switch and the USB connect ask for is in place; only the Encrypt() call is
// left out. Any measure that does not depend on the disk would show up here.
TEST_F(PlatformChecksTest, OptionOffAnEncryptedDiskTakesNoMeasure) {
  SetFactoryFlags(20, 1);
  platform.SetPcdBool(kEncryptedBootModeEnable, true);
  platform.vendor.InstallPlatformMode(7);
  platform.SetCmos(USB_CONNECT_CMOS_REGISTER, 1);
  platform.pci.AddFunction(Path({hostfw::PciNode(0, 0x14)}), hostfw::kXhciController);

  const EncryptedDiskBootState State = PrepareEncryptedDiskBoot(&Option);

  EXPECT_FALSE(State.Overridden);
  // Not even the factory flags are read, so the look at the disk comes before every other
  // condition.
  EXPECT_EQ(platform.CallCount("GetVariable"), 0u);
  EXPECT_EQ(ModeCalls(), 0u);
  EXPECT_TRUE(platform.cmos.Accesses().empty());
  EXPECT_TRUE(Connected().empty());
}

TEST_F(PlatformChecksTest, UsbHostsAreConnectedOnce) {
  Encrypt();
  platform.SetCmos(USB_CONNECT_CMOS_REGISTER, 1);
  EFI_HANDLE Xhci = platform.pci.AddFunction(Path({hostfw::PciNode(0, 0x14)}), hostfw::kXhciController);
  // The display controller is there to be passed over: a pass that connected every PCI function
  // would report two handles.
  platform.pci.AddFunction(Path({hostfw::PciNode(0, 0x02)}), hostfw::kDisplayController);

  PrepareEncryptedDiskBoot(&Option);
  EXPECT_EQ(Connected(), (std::vector<EFI_HANDLE>{Xhci}));
  // The recorded PCD write is the mark that the connect is done. It appears only after a pass that
  // succeeded; the test after this one covers the failing pass.
  EXPECT_EQ(platform.pcd.BoolWrites(), (std::vector<std::pair<UINTN, bool>>{{kUsbHostsConnected, true}}));

  PrepareEncryptedDiskBoot(&Option);
  // Both counts are totals over the two calls, so staying at 1 means the second call neither
  // connected nor wrote the mark again.
  EXPECT_EQ(Connected().size(), 1u);
  EXPECT_EQ(platform.pcd.BoolWrites().size(), 1u);
}

// A platform that keeps no "connected" setting: the connect runs whenever it
// is needed, and nothing is written to whatever the PCD keeps at 527.
TEST_F(PlatformChecksTest, WithoutTheConnectedSettingUsbHostsAreConnectedEachTimeAndNothingIsWritten) {
  SETTING_TOKEN Tokens[PLATFORM_SETTING_COUNT];
  for (UINTN i = 0; i < PLATFORM_SETTING_COUNT; ++i) Tokens[i] = DEFAULT_SETTING_TOKENS[i];
  Tokens[UINTN(PLATFORM_SETTING::USB_HOSTS_CONNECTED)].Present = FALSE;
  platform.SetDriverSettings(MakeSettingsRecord(Tokens, PLATFORM_TOKEN_SPACE_GUID));
  Encrypt();
  platform.SetCmos(USB_CONNECT_CMOS_REGISTER, 1);
  EFI_HANDLE Xhci = platform.pci.AddFunction(Path({hostfw::PciNode(0, 0x14)}), hostfw::kXhciController);

  PrepareEncryptedDiskBoot(&Option);
  PrepareEncryptedDiskBoot(&Option);
  EXPECT_EQ(Connected(), (std::vector<EFI_HANDLE>{Xhci, Xhci}));
  EXPECT_EQ(platform.CallCount("TokenPcd.SetBool"), 0u);
  EXPECT_EQ(platform.CallCount("TokenPcd.GetBool"), 0u);  // 527 is not read either
}

TEST_F(PlatformChecksTest, FailedConnectIsTriedAgainNextTime) {
  Encrypt();
  platform.SetCmos(USB_CONNECT_CMOS_REGISTER, 1);
  // The controller that fails is not the last function examined.
  platform.pci.AddFunction(Path({hostfw::PciNode(0, 0x14)}), hostfw::kXhciController, EFI_DEVICE_ERROR);
  platform.pci.AddFunction(Path({hostfw::PciNode(0, 0x02)}), hostfw::kDisplayController);

  PrepareEncryptedDiskBoot(&Option);
  PrepareEncryptedDiskBoot(&Option);

  // One attempt for each call. No mark was written after the first failure, so the second call
  // tries again. The harmless display function examined last must not turn the failed pass into a
  // success.
  EXPECT_EQ(Connected().size(), 2u);
  EXPECT_TRUE(platform.pcd.BoolWrites().empty());
}

// Runs a whole BootLoadOption with a started driver and an image file, where the fixture above
// calls the single measures directly.
class EncryptedDiskBootTest : public hostfw::PlatformTest {};

TEST_F(EncryptedDiskBootTest, MeasuresHoldWhileTheImageRuns) {
  ASSERT_EQ(platform.StartDriver(), EFI_SUCCESS);
  const Bytes Image = hostfw::BuildPeImage({.Payload = {0xC3}});
  EFI_HANDLE Disk = platform.disks.AddMbrDisk(Path({hostfw::AcpiRootNode(), hostfw::PciNode(2, 0x1F)}));
  EFI_HANDLE Volume = platform.disks.AddMbrVolume(Disk, hostfw::VolumeSpec{{{u"EFI\\Boot\\bootmgfw.efi", Image}}});
  platform.disks.Write(Volume, 0, hostfw::BitLockerBootSector());
  // Bytes(20, 1) is twenty bytes of value 1, so byte 19 is set and the flags are just long enough
  // to hold it.
  platform.SetVariable(u"FactoryConfigFlags", FACTORY_CONFIG_FLAGS_GUID, hostfw::kNvBsRt, Bytes(20, 1));
  platform.SetPcdBool(kEncryptedBootModeEnable, true);
  platform.vendor.InstallPlatformMode(7);
  platform.SetCmos(USB_CONNECT_CMOS_REGISTER, 1);
  EFI_HANDLE Xhci = platform.pci.AddFunction(Path({hostfw::PciNode(0, 0x14)}), hostfw::kXhciController);
  // The mode is put back once the image returns, so its value during the run has to be captured
  // from inside the image's callback.
  UINT32 ModeWhileRunning = 0;
  size_t ConnectsBeforeStart = 0;
  platform.images.Define(Image, {EFI_SUCCESS, [&](hostfw::ImageRun &) {
                                   ModeWhileRunning = platform.vendor.Mode;
                                   ConnectsBeforeStart = platform.controllers.Connects.size();
                                   return EFI_SUCCESS;
                                 }});
  Bytes FilePath = hostfw::PathBytes(
      static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(platform.handles.Interface(Volume, EFI_DEVICE_PATH_PROTOCOL_GUID)));
  const Bytes File = hostfw::FileNode(u"EFI\\Boot\\bootmgfw.efi");
  FilePath.insert(FilePath.end() - 4, File.begin(), File.end());
  BOOT_LOAD_OPTION Option = {};
  ASSERT_EQ(InitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                                 u"Windows Boot Manager", AsPath(FilePath), nullptr, 0, nullptr),
            EFI_SUCCESS);

  BootLoadOption(&Option);

  EXPECT_EQ(Option.BootStatus, EFI_SUCCESS);
  EXPECT_EQ(ModeWhileRunning, 2u);
  EXPECT_EQ(platform.vendor.Mode, 7u);
  // The USB host controller was connected (among the controllers on the
  // option's path) before the start.
  bool XhciConnected = false;
  // Other controllers are connected in the same boot, so the test looks for this one in the list
  // and does not compare the whole list.
  for (const hostfw::ConnectCall &Call : platform.controllers.Connects) XhciConnected |= Call.Controller == Xhci;
  EXPECT_TRUE(XhciConnected);
  // Equal counts mean that no connect came during or after the run. Together with the check above,
  // this places the USB host's connect before the start.
  EXPECT_EQ(ConnectsBeforeStart, platform.controllers.Connects.size());
  EXPECT_EQ(platform.pcd.BoolWrites(), (std::vector<std::pair<UINTN, bool>>{{kUsbHostsConnected, true}}));
  FreeLoadOption(&Option);
}

// What the platform says about the connect.
struct UsbCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores only.
  const char *Name;
  bool Skip;
  // Only bit 0 counts: 0xFE has every other bit set and still means no connect.
  UINT8 Cmos;
  std::optional<UINT32> Setting;  // nullopt: no setting service
  EFI_STATUS SettingStatus;
  bool Needed;
};

class UsbConnectNeededTest : public PlatformChecksTest, public ::testing::WithParamInterface<UsbCase> {};

TEST_P(UsbConnectNeededTest, FollowsThePlatform) {
  const UsbCase &C = GetParam();
  if (C.Skip) platform.vendor.InstallUsbConnectSkip();
  platform.SetCmos(USB_CONNECT_CMOS_REGISTER, C.Cmos);
  if (C.Setting) platform.vendor.InstallUsbConnectSetting(*C.Setting, C.SettingStatus);

  EXPECT_EQ(IsUsbConnectNeeded(), C.Needed);

  using hostfw::PortAccess;
  // The marker is looked at first and settles the question without a port access, so the
  // expectations further down do not apply to this case.
  if (C.Skip) {
    EXPECT_TRUE(platform.cmos.Accesses().empty());
    return;
  }
  // The CMOS read takes two steps in this order: the register number is written to index port
  // 0x70, then the value is read from data port 0x71.
  EXPECT_EQ(platform.cmos.Accesses(), (std::vector<PortAccess>{{0x70, 0x41, true}, {0x71, C.Cmos, false}}));
  // The setting service is looked up only when bit 0 is set. For 0x01 that is one lookup even if
  // no service is installed; for 0xFE it is none.
  EXPECT_EQ(Lookups(USB_CONNECT_SETTING_PROTOCOL_GUID), (C.Cmos & 1) ? 1u : 0u);
  // The setting starts out as a value that asks for nothing.
  if (C.Setting && (C.Cmos & 1))
    EXPECT_EQ(platform.CallArgs("UsbConnectSetting.GetSetting"), (std::vector<std::string>{"5"}));
}

// The cases follow the order of the decision. The marker or a clear CMOS bit says no; after that a
// missing or failing setting service says yes, and a working one decides by its value, where 1
// asks for the connect and 2 declines it.
INSTANTIATE_TEST_SUITE_P(Platform, UsbConnectNeededTest,
                         ::testing::Values(UsbCase{"SkipMarkerWins", true, 0x01, 1, EFI_SUCCESS, false},
                                           UsbCase{"CmosBitClear", false, 0xFE, 1, EFI_SUCCESS, false},
                                           UsbCase{"NoSettingService", false, 0x01, std::nullopt, EFI_SUCCESS, true},
                                           UsbCase{"SettingAsksForIt", false, 0x01, 1, EFI_SUCCESS, true},
                                           UsbCase{"SettingDeclines", false, 0x01, 2, EFI_SUCCESS, false},
                                           // Whatever it left in the setting.
                                           UsbCase{"SettingFails", false, 0x01, 2, EFI_DEVICE_ERROR, true}),
                         [](const ::testing::TestParamInfo<UsbCase> &Info) { return std::string(Info.param.Name); });

TEST_F(PlatformChecksTest, ConnectPassSucceedsOnlyWhenEveryFunctionWasHandled) {
  const Bytes Pci = Path({hostfw::PciNode(0, 0x1D)});
  struct Function {
    hostfw::PciClass Class;
    EFI_STATUS Connect;
  };
  struct Case {
    const char *Name;
    std::vector<Function> Functions;
    const char *Failure;  // an armed failure: "handle" (last HandleProtocol), "class" (first Pci.Read), or ""
    EFI_STATUS Expected;
    // Counts attempts, failed ones included: the case whose single connect returns
    // EFI_DEVICE_ERROR still expects 1.
    size_t Connects;
  } Cases[] = {
      {"USB hosts of each kind",
       {{hostfw::kXhciController, EFI_SUCCESS},
        {hostfw::kAhciController, EFI_SUCCESS},
        {hostfw::kEhciController, EFI_SUCCESS},
        {hostfw::kFireWireController, EFI_SUCCESS}},
       "",
       EFI_SUCCESS,
       2},
      {"no USB host", {{hostfw::kDisplayController, EFI_SUCCESS}}, "", EFI_SUCCESS, 0},
      {"failed connect before another function",
       {{hostfw::kXhciController, EFI_DEVICE_ERROR}, {hostfw::kDisplayController, EFI_SUCCESS}},
       "",
       EFI_DEVICE_ERROR,
       1},
      {"last function without PCI I/O",
       {{hostfw::kXhciController, EFI_SUCCESS}, {hostfw::kAhciController, EFI_SUCCESS}},
       "handle",
       EFI_UNSUPPORTED,
       1},
      {"class code unreadable",
       {{hostfw::kXhciController, EFI_SUCCESS}, {hostfw::kEhciController, EFI_SUCCESS}},
       "class",
       EFI_DEVICE_ERROR,
       1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    hostfw::Platform &P = platform;
    // Functions of the previous case would otherwise be found again and change both the status and
    // the count.
    for (EFI_HANDLE H : P.handles.WithProtocol(EFI_PCI_IO_PROTOCOL_GUID))
      P.handles.Uninstall(H, EFI_PCI_IO_PROTOCOL_GUID);
    P.controllers.Connects.clear();
    for (const Function &F : C.Functions) P.pci.AddFunction(Pci, F.Class, F.Connect);
    // Each function costs one HandleProtocol call for PCI I/O, so failing the call whose number
    // equals the function count hits the last one. With two functions the first is still
    // connected, which gives one connect and EFI_UNSUPPORTED.
    if (std::string(C.Failure) == "handle")
      P.FailCall("HandleProtocol", C.Functions.size(), EFI_UNSUPPORTED, hostfw::GuidText(EFI_PCI_IO_PROTOCOL_GUID));
    if (std::string(C.Failure) == "class") P.FailCall("PciIo.Pci.Read", 1, EFI_DEVICE_ERROR);

    // A failure does not end the pass. In the "class" case the first function's class code cannot
    // be read, yet the second one is still connected, and the error is kept as the result.
    EXPECT_EQ(ConnectUsbHostsRecursively(), C.Expected);
    EXPECT_EQ(Connected().size(), C.Connects);
  }
  // No PCI function at all: the search's own answer.
  for (EFI_HANDLE H : platform.handles.WithProtocol(EFI_PCI_IO_PROTOCOL_GUID))
    platform.handles.Uninstall(H, EFI_PCI_IO_PROTOCOL_GUID);
  // This differs from the "no USB host" case, where functions exist but none qualifies and the
  // pass succeeds with no connects.
  EXPECT_EQ(ConnectUsbHostsRecursively(), EFI_NOT_FOUND);
}

}  // namespace
