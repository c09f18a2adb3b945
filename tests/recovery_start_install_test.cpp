// "RecoveryStart.efi install" and "uninstall" on a variable store laid out as
// the stock firmware leaves it: which variables are written, at which numbers,
// with which bytes, and that uninstalling gives the store back as it was.
#include <gtest/gtest.h>

#include <string>
#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "start/install_location.h"
#include "start/install_options.h"
#include "uefi/guids.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/status.h"

namespace {

using hostfw::Bytes;

// Little-endian: byte i holds bits 8*i and up, so Le(0x15, 2) gives 15 00 and Le(1, 4) gives 01 00
// 00 00. Bits above Size bytes are dropped. Size may be 8 at most, as a shift by 64 is undefined.
Bytes Le(uint64_t Value, size_t Size) {
  Bytes B;
  for (size_t i = 0; i < Size; ++i) B.push_back(uint8_t(Value >> (8 * i)));
  return B;
}

// The CRC-32 that UEFI key options carry, computed here bit by bit so that the expected bytes do
// not come from the code under test.
uint32_t Crc32(const Bytes &Data) {
  uint32_t Crc = 0xFFFFFFFF;
  for (uint8_t Byte : Data) {
    Crc ^= Byte;
    // 0 - (Crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only for a set bit, without a branch.
    for (int i = 0; i < 8; ++i) Crc = (Crc >> 1) ^ (0xEDB88320 & (0 - (Crc & 1)));
  }
  return ~Crc;
}

// An active load option as the firmware stores it, no optional data.
Bytes LoadOption(const std::u16string &Description, const Bytes &Path) {
  // EFI_LOAD_OPTION order: attributes (1 is active), the path length in bytes, the description,
  // then the path. The tests compare whole variables, so a change in any field shows.
  return hostfw::Cat({Le(1, 4), Le(Path.size(), 2), hostfw::U16Bytes(Description), Path});
}

// An EFI_KEY_OPTION: 0x40000000 sets the key count in the top two bits to one, then come the CRC
// of the whole boot option, its number, scan code 0x15 (F11) and no character. Target is the
// complete Boot#### data; one changed byte there gives another CRC and so another binding.
Bytes F11Binding(const Bytes &Target, uint16_t Number) {
  return hostfw::Cat({Le(0x40000000, 4), Le(Crc32(Target), 4), Le(Number, 2), Le(0x15, 2), Le(0, 2)});
}

using Snapshot = std::vector<std::tuple<std::u16string, std::string, UINT32, Bytes>>;

// The starting store decides the numbers expected below: Boot0002 is the first gap, Key0002
// follows two taken keys, and no Driver#### or DriverOrder exists. A variable added to SetUp can
// shift them all.
class InstallTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    // The stock firmware's own options, with a gap where one was deleted.
    for (uint16_t n : {0, 1, 3}) SetGlobal(Name(u"Boot", n), LoadOption(u"Firmware", hostfw::Path({Esp})));
    SetGlobal(u"BootOrder", hostfw::Le16Bytes({0, 1, 3}));
    SetGlobal(u"Key0000", F11Binding({1}, 0));
    SetGlobal(u"Key0001", F11Binding({2}, 0));
  }

  // Four upper-case hex digits, highest first: 0x001A with prefix Boot gives Boot001A.
  static std::u16string Name(const std::u16string &Prefix, uint16_t Number) {
    const char16_t *Hex = u"0123456789ABCDEF";
    std::u16string N = Prefix;
    for (int Shift = 12; Shift >= 0; Shift -= 4) N += Hex[(Number >> Shift) & 0xF];
    return N;
  }
  void SetGlobal(const std::u16string &Name, const Bytes &Data) {
    platform.SetVariable(Name.c_str(), EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Data);
  }
  // An empty optional means that nothing was read, so EXPECT_FALSE(Global(...)) checks for
  // absence, and comparing a missing variable with expected bytes fails instead of crashing.
  std::optional<Bytes> Global(const std::u16string &Name) {
    return platform.GetVariable(Name.c_str(), EFI_GLOBAL_VARIABLE);
  }
  // The sort makes two snapshots equal when their contents are equal, even if deleting and
  // rewriting variables changed the order in which the store lists them.
  Snapshot Store() const {
    Snapshot S;
    for (const hostfw::Variable &V : platform.variables.All())
      S.emplace_back(V.Name, hostfw::GuidText(V.Guid), V.Attributes, V.Data);
    std::sort(S.begin(), S.end());
    return S;
  }

  INSTALL_SERVICES Services() {
    return {platform.SystemTable()->BootServices, platform.SystemTable()->RuntimeServices};
  }
  // Install and Uninstall get the same two paths. Uninstall is told nothing else about what was
  // installed, so it has to recognise its variables by content.
  INSTALL_PATHS Paths() const { return {hostfw::AsPath(DriverPath), DriverPath.size(), hostfw::AsPath(StartPath), StartPath.size()}; }
  EFI_STATUS Install(BOOLEAN Resident = FALSE) { return InstallRecoveryStart(Services(), Paths(), Resident, &Installed); }
  EFI_STATUS Uninstall() { return UninstallRecoveryStart(Services(), Paths(), &Uninstalled); }

  // Members are initialised in declaration order: Esp feeds the two paths, and these feed
  // OurDriver and OurBoot. Moving one above what it is built from would read an unconstructed
  // object.
  const Bytes Esp = hostfw::GptPartitionNode(1, 2048, 65536);
  const Bytes DriverPath = hostfw::Path({Esp, hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryLaunch.efi")});
  const Bytes StartPath = hostfw::Path({Esp, hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryStart.efi")});
  const Bytes OurDriver = LoadOption(u"RecoveryLaunch", DriverPath);
  const Bytes OurBoot = LoadOption(u"System Recovery", StartPath);
  INSTALL_RESULT Installed{};
  UNINSTALL_RESULT Uninstalled{};
};

// Driver0000 is taken here, so the new driver gets number 1 and is appended to DriverOrder,
// turning {0} into {0, 1}. Boot and key numbers are searched separately, and both come out as 2.
TEST_F(InstallTest, WritesDriverBootAndF11KeyAtTheFirstFreeNumbers) {
  SetGlobal(u"Driver0000", LoadOption(u"Platform", hostfw::Path({Esp, hostfw::FileNode(u"\\p.efi")})));
  SetGlobal(u"DriverOrder", hostfw::Le16Bytes({0}));

  ASSERT_EQ(Install(), EFI_SUCCESS);

  EXPECT_EQ(Global(u"Driver0001"), OurDriver);
  EXPECT_EQ(Global(u"DriverOrder"), hostfw::Le16Bytes({0, 1}));
  EXPECT_EQ(Global(u"Boot0002"), OurBoot);
  EXPECT_EQ(Global(u"BootOrder"), hostfw::Le16Bytes({0, 1, 3})) << "System Recovery is reached by its key only";
  // The 2 is the number of Boot0002, not of the key; the two merely coincide here.
  EXPECT_EQ(Global(u"Key0002"), F11Binding(OurBoot, 2));
  for (const char16_t *Written : {u"Driver0001", u"DriverOrder", u"Boot0002", u"Key0002"})
    EXPECT_EQ(platform.variables.Find(Written, EFI_GLOBAL_VARIABLE)->Attributes, hostfw::kNvBsRt)
        << hostfw::Narrow(Written);
  EXPECT_EQ(Installed.DriverOption, 1u);
  EXPECT_EQ(Installed.BootOption, 2u);
  EXPECT_EQ(Installed.KeyOption, 2u);
  EXPECT_TRUE(Installed.Changed);
}

TEST_F(InstallTest, ASecondInstallWritesNothing) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  Snapshot After = Store();
  // Counting calls catches a rewrite of identical bytes, which the comparison of snapshots cannot
  // see.
  size_t Writes = platform.CallCount("SetVariable");

  ASSERT_EQ(Install(), EFI_SUCCESS);

  EXPECT_FALSE(Installed.Changed);
  EXPECT_EQ(platform.CallCount("SetVariable"), Writes);
  EXPECT_EQ(Store(), After);
}

// The cases share one store, the second starting from what the first handed back. In the first,
// DriverOrder did not exist and must be deleted again, not left empty; in the second, {0, 1} must
// shrink back to {0}.
TEST_F(InstallTest, UninstallGivesTheStoreBackAsItWas) {
  struct Case {
    const char *Name;
    bool PlatformDriver;
  } Cases[] = {{"no DriverOrder before", false}, {"a platform driver before", true}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.PlatformDriver) {
      SetGlobal(u"Driver0000", LoadOption(u"Platform", hostfw::Path({Esp, hostfw::FileNode(u"\\p.efi")})));
      SetGlobal(u"DriverOrder", hostfw::Le16Bytes({0}));
    }
    Snapshot Before = Store();
    ASSERT_EQ(Install(), EFI_SUCCESS);
    // Without this check, an install that wrote nothing would pass the comparison after
    // uninstalling.
    ASSERT_NE(Store(), Before);

    ASSERT_EQ(Uninstall(), EFI_SUCCESS);

    EXPECT_EQ(Store(), Before);
    // Driver option, boot option and key make three; the DriverOrder edit is reported by its own
    // flag.
    EXPECT_EQ(Uninstalled.Removed, 3u);
    EXPECT_TRUE(Uninstalled.DriverOrderChanged);
  }
}

TEST_F(InstallTest, UninstallKeepsEveryVariableThatIsNotExactlyOurs) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  // The platform's own variables that look like ours: F11 bound to our
  // option with another CRC, our path under another description, our option
  // made inactive, and our key's number taken over by a binding of its own.
  const struct {
    std::u16string Name;
    Bytes Data;
  } Lookalikes[] = {
      {u"Key0003", hostfw::Cat({Le(0x40000000, 4), Le(0x12345678, 4), Le(2, 2), Le(0x15, 4)})},
      {u"Driver0002", LoadOption(u"Other", DriverPath)},
      {u"Boot0004", hostfw::Cat({Le(0, 4), Bytes(OurBoot.begin() + 4, OurBoot.end())})},
  };
  // Written after the install, so they do not influence the numbers it picked. Each differs from
  // ours in one field: the CRC, the description, or the attributes (0 in place of 1).
  for (const auto &L : Lookalikes) SetGlobal(L.Name, L.Data);
  ASSERT_EQ(Global(u"Key0002"), F11Binding(OurBoot, 2));
  // The number stays the same but the content is foreign, so an uninstall that went by the numbers
  // it once used would delete it.
  SetGlobal(u"Key0002", F11Binding({9}, 1));
  Snapshot Kept = Store();

  ASSERT_EQ(Uninstall(), EFI_SUCCESS);

  // Ours were Driver0000 and Boot0002; the key at 0002 is no longer ours.
  EXPECT_FALSE(Global(u"Driver0000"));
  EXPECT_FALSE(Global(u"Boot0002"));
  // DriverOrder listed only Driver0000. Driver0002 was never added to it, so nothing is left and
  // the variable goes.
  EXPECT_FALSE(Global(u"DriverOrder"));
  EXPECT_EQ(Uninstalled.Removed, 2u);
  for (const auto &[Name, Guid, Attributes, Data] : Kept) {
    // Kept was taken while our own variables were still present; these three are the ones expected
    // to be gone.
    if (Name == u"Driver0000" || Name == u"Boot0002" || Name == u"DriverOrder") continue;
    EXPECT_EQ(platform.GetVariable(Name.c_str(), EFI_GLOBAL_VARIABLE), Data) << hostfw::Narrow(Name);
  }
}

// With the driver resident, only the boot option and its key are needed, and NO_OPTION reports
// that no driver number was used.
TEST_F(InstallTest, AResidentDriverGetsNoDriverOption) {
  ASSERT_EQ(Install(/*Resident=*/TRUE), EFI_SUCCESS);

  EXPECT_FALSE(Global(u"Driver0000"));
  EXPECT_FALSE(Global(u"DriverOrder"));
  EXPECT_EQ(Installed.DriverOption, NO_OPTION);
  EXPECT_EQ(Global(u"Boot0002"), OurBoot);
  EXPECT_EQ(Global(u"Key0002"), F11Binding(OurBoot, 2));
}

TEST_F(InstallTest, ADriverOptionOfOursIsKeptWhenTheDriverIsResident) {
  // Installed on a machine whose firmware was later reflashed with the driver.
  ASSERT_EQ(Install(), EFI_SUCCESS);
  Snapshot After = Store();

  ASSERT_EQ(Install(/*Resident=*/TRUE), EFI_SUCCESS);

  // Resident only stops a driver option from being created; one that is already there is neither
  // removed nor rewritten.
  EXPECT_FALSE(Installed.Changed);
  EXPECT_EQ(Store(), After);
}

TEST_F(InstallTest, ADriverOrderItCannotExtendStopsTheInstallBeforeAnyWrite) {
  // The stock firmware refuses such a list; a laxer variable store may hold one.
  platform.PlaceUncheckedVariable(u"DriverOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, {0x00, 0x00, 0x01});
  Snapshot Before = Store();

  // Three bytes are not a whole number of 16-bit entries. The list must be checked before the
  // first write, or a Driver#### without an entry in the order would stay behind.
  EXPECT_EQ(Install(), EFI_VOLUME_CORRUPTED);

  EXPECT_EQ(Store(), Before);
}

TEST_F(InstallTest, AVariableThatCannotBeReadIsNeverTakenAsFree) {
  // Boot0002 does not exist, but its read fails with a device error instead of EFI_NOT_FOUND. Only
  // the latter proves a number free, so the search passes 2, finds 3 taken and settles on 4.
  platform.variables.FailReads(u"Boot0002", EFI_GLOBAL_VARIABLE, EFI_DEVICE_ERROR);

  ASSERT_EQ(Install(), EFI_SUCCESS);

  EXPECT_EQ(Installed.BootOption, 4u);
  EXPECT_EQ(Global(u"Boot0004"), OurBoot);
}

TEST_F(InstallTest, AnInstallCutShortIsCompletedByTheNextAndRemovedByUninstall) {
  Snapshot Before = Store();
  // The key is the step that fails, so the driver and boot options are already in the store when
  // the install gives up.
  platform.variables.FailWrites(u"Key0002", EFI_GLOBAL_VARIABLE, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Install(), EFI_OUT_OF_RESOURCES);
  platform.variables.ClearFaults();

  ASSERT_EQ(Install(), EFI_SUCCESS);
  EXPECT_EQ(Installed.DriverOption, 0u);
  EXPECT_EQ(Installed.BootOption, 2u) << "the option written before the failure is reused";
  // 4 would be the next free number if the retry had added a second copy beside Boot0002.
  EXPECT_FALSE(Global(u"Boot0004"));
  EXPECT_EQ(Global(u"Key0002"), F11Binding(OurBoot, 2));

  ASSERT_EQ(Uninstall(), EFI_SUCCESS);
  EXPECT_EQ(Store(), Before);
}

class InstallLocationTest : public hostfw::PlatformTest {
 protected:
  // The installed protocol is the member Loaded itself, so it lives as long as the fixture. One
  // test can use one image only: a second call would change the device of the first.
  EFI_HANDLE Image(EFI_HANDLE Device) {
    Loaded.DeviceHandle = Device;
    EFI_HANDLE Handle = platform.AddHandle();
    platform.InstallProtocol(Handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded);
    return Handle;
  }
  // Both files are present or neither is. The tree's names have no leading backslash, while the
  // device paths expected below do.
  static hostfw::FileTree Files(bool WithOurs) {
    hostfw::FileTree Tree = {{u"EFI\\BOOT\\BOOTX64.EFI", {1}}};
    if (WithOurs) Tree[u"EFI\\RecoveryLaunch\\RecoveryLaunch.efi"] = Tree[u"EFI\\RecoveryLaunch\\RecoveryStart.efi"] = {2};
    return Tree;
  }
  EFI_HANDLE Volume(const Bytes &Nodes, bool WithFiles) {
    return platform.files.AddVolume(hostfw::Cat({Nodes, hostfw::EndEntire()}), {Files(WithFiles)});
  }
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};
};

TEST_F(InstallLocationTest, PointsAtTheFixedDiskPartitionThatHoldsTheFilesInShortForm) {
  // The last argument differs for each partition, so the result can be told from the stick's
  // partition, which has the same number and start.
  const Bytes EspPartition = hostfw::GptPartitionNode(1, 2048, 65536, 0x33);
  // Started from a USB stick that carries the files too; a disk of
  // removable media with them; a whole-disk volume with them is no
  // partition; the ESP of the fixed disk holds them.
  const Bytes UsbPort = hostfw::Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 0});
  EFI_HANDLE Stick =
      Volume(hostfw::Cat({hostfw::PciNode(0, 5), UsbPort, hostfw::GptPartitionNode(1, 2048, 8192, 0x22)}), true);
  EFI_HANDLE Removable = platform.disks.AddGptDisk(hostfw::Path({hostfw::PciNode(0, 7)}), {.Removable = true});
  platform.disks.AddGptVolume(Removable, hostfw::VolumeSpec{.Files = Files(true)});
  Volume(hostfw::PciNode(0, 6), true);
  // Added last, so a search that took the first volume holding the files would return one of the
  // wrong ones.
  Volume(hostfw::Cat({hostfw::PciNode(0, 4), EspPartition}), true);
  SHORT_FORM_PATHS Paths;

  ASSERT_EQ(FindInstallPaths(platform.SystemTable()->BootServices, Image(Stick), &Paths), EFI_SUCCESS);

  // Short form: the path starts at the partition node, without the PCI node that leads to the
  // disk.
  EXPECT_EQ(Bytes(Paths.Driver, Paths.Driver + Paths.DriverSize),
            hostfw::Path({EspPartition, hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryLaunch.efi")}));
  EXPECT_EQ(Bytes(Paths.Start, Paths.Start + Paths.StartSize),
            hostfw::Path({EspPartition, hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryStart.efi")}));
  // Probing the volumes opens files, and each handle must be closed again.
  EXPECT_EQ(platform.files.OpenHandles(), 0u);
}

TEST_F(InstallLocationTest, ItsOwnVolumeComesFirst) {
  const Bytes First = hostfw::GptPartitionNode(1, 2048, 65536, 0x44);
  const Bytes Own = hostfw::GptPartitionNode(2, 67584, 65536, 0x55);
  Volume(hostfw::Cat({hostfw::PciNode(0, 4), First}), true);
  // Added after First, which holds the files too, so only a preference for the image's own volume
  // gives this result. Its start, 67584, is 2048 + 65536, right behind First.
  EFI_HANDLE OwnVolume = Volume(hostfw::Cat({hostfw::PciNode(0, 4), Own}), true);
  SHORT_FORM_PATHS Paths;

  ASSERT_EQ(FindInstallPaths(platform.SystemTable()->BootServices, Image(OwnVolume), &Paths), EFI_SUCCESS);

  EXPECT_EQ(Bytes(Paths.Start, Paths.Start + Paths.StartSize),
            hostfw::Path({Own, hostfw::FileNode(u"\\EFI\\RecoveryLaunch\\RecoveryStart.efi")}));
}

TEST_F(InstallLocationTest, NoPartitionWithTheFilesIsNotFound) {
  // The image's own partition lacks the files, and the volume that has them is a whole disk, so
  // neither qualifies.
  EFI_HANDLE Own = Volume(hostfw::Cat({hostfw::PciNode(0, 4), hostfw::GptPartitionNode(1, 2048, 65536)}), false);
  Volume(hostfw::PciNode(0, 6), true);
  SHORT_FORM_PATHS Paths;

  EXPECT_EQ(FindInstallPaths(platform.SystemTable()->BootServices, Image(Own), &Paths), EFI_NOT_FOUND);
}

}  // namespace
