// Options that name a file but no volume, or a whole device: which volumes
// are offered and in what order, the platform's label filter, and reading a
// volume's label whatever the volume answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/pool.h"
#include "devpath/boot_path_expansion.h"
#include "devpath/device_path.h"
#include "devpath/file_short_form.h"
#include "devpath/volume_label.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/file.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;
using hostfw::Cat;
using hostfw::EndEntire;
using hostfw::FileNode;
using hostfw::Node;
using hostfw::Path;

const Bytes Acpi = hostfw::AcpiRootNode();
const std::string LabelId = hostfw::GuidText(EFI_FILE_SYSTEM_VOLUME_LABEL_ID);

Bytes Nodes(const Bytes &P) { return Bytes(P.begin(), P.end() - 4); }
Bytes UsbPort(uint8_t Port) { return Path({Acpi, hostfw::PciNode(0, 0x14), Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {Port, 0})}); }
Bytes SataDisk(uint8_t Port) {
  return Path({Acpi, hostfw::PciNode(0, 0x1F), Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {Port, 0, 0xFF, 0xFF, 0, 0})});
}

class VolumeSearchTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    platform.AttachDriver();
    DxeServices = &platform.dxe.Table;
  }
  void TearDown() override {
    EXPECT_EQ(platform.files.OpenHandles(), 0u) << "file handles left open";
    hostfw::PlatformTest::TearDown();
  }

  EFI_HANDLE AddStick(uint8_t Port, std::u16string Label = u"STICK") {
    return platform.disks.AddVolumeDisk(UsbPort(Port), {{}, Label}, {.Blocks = 16, .Removable = true});
  }
  Bytes PathOf(EFI_HANDLE Handle) const {
    return hostfw::PathBytes(
        static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(platform.handles.Interface(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID)));
  }
  Bytes With(EFI_HANDLE Volume, const Bytes &FileNodes) const { return Cat({Nodes(PathOf(Volume)), FileNodes, EndEntire()}); }
  Bytes DefaultFileOn(EFI_HANDLE Volume) const { return With(Volume, FileNode(DEFAULT_BOOT_FILE)); }

  // Every full path the iterator offers, freeing each as the image search
  // does; stops after a few in case an iteration never ends.
  std::vector<Bytes> FullPaths(const Bytes &Option) {
    std::vector<Bytes> Out;
    EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
    for (int i = 0; i < 10; ++i) {
      EFI_DEVICE_PATH_PROTOCOL *Next = NextFullBootPath(AsPath(Option), Previous);
      if (Previous != nullptr) BootServices->FreePool(Previous);
      if (Next == nullptr) break;
      Out.push_back(hostfw::PathBytes(Next));
      Previous = Next;
    }
    return Out;
  }

  const Bytes File = FileNode(u"\\EFI\\x.efi");
};

TEST_F(VolumeSearchTest, BareFileIsOfferedOnRemovableThenFixedThenOtherVolumes) {
  EFI_HANDLE Share = platform.files.AddVolume(Path({Acpi, hostfw::PciNode(0, 3)}), {});
  EFI_HANDLE Disk = platform.disks.AddGptDisk(SataDisk(0));
  EFI_HANDLE Internal = platform.disks.AddGptVolume(Disk);
  EFI_HANDLE StickA = AddStick(1);
  // A Block I/O without a media record tells nothing about removability.
  EFI_BLOCK_IO_PROTOCOL NoMedia{};
  EFI_HANDLE Odd = platform.files.AddVolume(Path({Acpi, hostfw::PciNode(0, 4)}), {});
  platform.InstallProtocol(Odd, EFI_BLOCK_IO_PROTOCOL_GUID, &NoMedia);
  EFI_HANDLE StickB = AddStick(2);
  // A volume that cannot be named in a path is never offered.
  platform.files.InstallVolume(platform.AddHandle(), {});

  EXPECT_EQ(FullPaths(Path({File})), (std::vector<Bytes>{With(StickA, File), With(StickB, File), With(Internal, File),
                                                         With(Share, File), With(Odd, File)}));
  // Each call connects everything before it lists the volumes.
  EXPECT_EQ(platform.CallCount("DxeServices.Dispatch"), 6u);
}

TEST_F(VolumeSearchTest, BareFileFindsVolumesThatAppearWhenEverythingIsConnected) {
  EFI_HANDLE Controller = platform.AddHandle(Path({Acpi, hostfw::PciNode(0, 0x14)}));
  EFI_HANDLE Stick = nullptr;
  platform.controllers.OnConnect(Controller, [&](const hostfw::ConnectCall &) {
    if (Stick == nullptr) Stick = AddStick(1);
    return EFI_SUCCESS;
  });
  const Bytes Option = Path({File, FileNode(u"y")});
  EXPECT_EQ(FullPaths(Option), std::vector<Bytes>{With(Stick, Cat({File, FileNode(u"y")}))});
}

TEST_F(VolumeSearchTest, WholeDiskOffersTheDefaultFileOnEachOfItsVolumes) {
  EFI_HANDLE Disk = platform.disks.AddGptDisk(SataDisk(0));
  EFI_HANDLE First = platform.disks.AddGptVolume(Disk);
  platform.disks.AddGptVolume(Disk, std::nullopt);  // no file system
  EFI_HANDLE Second = platform.disks.AddGptVolume(Disk);
  platform.disks.AddGptVolume(platform.disks.AddGptDisk(SataDisk(1)));
  platform.files.AddVolume(Path({hostfw::PciNode(0, 9)}), {});  // a path shorter than the disk's

  EXPECT_EQ(FullPaths(SataDisk(0)), (std::vector<Bytes>{DefaultFileOn(First), DefaultFileOn(Second)}));

  // Every call connects the disk and reads its first block, which may make
  // its driver notice a new medium and publish what is on it.
  ASSERT_FALSE(platform.controllers.Connects.empty());
  const hostfw::ConnectCall &Connect = platform.controllers.Connects.front();
  EXPECT_EQ(Connect.Controller, Disk);
  EXPECT_TRUE(Connect.RemainingNull);
  EXPECT_TRUE(Connect.Recursive);
  EXPECT_EQ(platform.CallArgs("BlockIo.ReadBlocks"), (std::vector<std::string>(3, "0 512")));
}

// The first block is read only for its side effect on the disk's driver: a
// block buffer that cannot be had skips the read, not the search.
TEST_F(VolumeSearchTest, WholeDiskWithoutPoolForItsFirstBlockStillOffersItsVolumes) {
  EFI_HANDLE Disk = platform.disks.AddGptDisk(SataDisk(0), {.BlockSize = 4096});
  EFI_HANDLE Volume = platform.disks.AddGptVolume(Disk);
  platform.FailAllocation(1);

  EFI_DEVICE_PATH_PROTOCOL *Full = ExpandDefaultBootFile(AsPath(SataDisk(0)), nullptr);

  EXPECT_TRUE(platform.pool.FailureHit());
  EXPECT_EQ(platform.CallCount("BlockIo.ReadBlocks"), 0u);
  ASSERT_NE(Full, nullptr);
  EXPECT_EQ(hostfw::PathBytes(Full), DefaultFileOn(Volume));
  BootServices->FreePool(Full);
}

TEST_F(VolumeSearchTest, WholeDeviceThatIsAVolumeOffersItsDefaultFileOnce) {
  EFI_HANDLE Partition = platform.disks.AddGptVolume(platform.disks.AddGptDisk(SataDisk(0)));
  EFI_HANDLE Stick = AddStick(1);
  EXPECT_EQ(FullPaths(PathOf(Partition)), std::vector<Bytes>{DefaultFileOn(Partition)});
  EXPECT_EQ(FullPaths(PathOf(Stick)), std::vector<Bytes>{DefaultFileOn(Stick)});
  EXPECT_EQ(platform.CallCount("BlockIo.ReadBlocks"), 0u);
}

// A volume whose path only starts the device's path lies above the device,
// not on it.
TEST_F(VolumeSearchTest, VolumeAboveTheDeviceIsNotOneOfItsVolumes) {
  platform.files.AddVolume(Path({Acpi}), {});
  EFI_HANDLE Volume = platform.disks.AddGptVolume(platform.disks.AddGptDisk(SataDisk(0)));
  EFI_DEVICE_PATH_PROTOCOL *Full = ExpandDefaultBootFile(AsPath(SataDisk(0)), nullptr);
  ASSERT_NE(Full, nullptr);
  EXPECT_EQ(hostfw::PathBytes(Full), DefaultFileOn(Volume));
  PoolFree(Full);
}

TEST_F(VolumeSearchTest, ExcludedLabelIsNeverOffered) {
  EFI_HANDLE Disk = platform.disks.AddGptDisk(SataDisk(0));
  platform.disks.AddGptVolume(Disk, hostfw::VolumeSpec{{}, u"RECOVERY"});
  platform.disks.AddGptVolume(platform.disks.AddGptDisk(SataDisk(1)), hostfw::VolumeSpec{{}, u""});
  platform.labelFilter.Install({u"RECOVERY"});

  EXPECT_TRUE(FullPaths(SataDisk(0)).empty());
  // The filter hears of every volume whose label can be read, an empty label
  // included, before the volume's place is looked at.
  EXPECT_EQ(platform.labelFilter.Asked, (std::vector<std::u16string>{u"RECOVERY", u""}));
}

TEST_F(VolumeSearchTest, FilterIsAskedAtEverySearchAndAnUnreadableLabelExcludesNothing) {
  EFI_HANDLE Disk = platform.disks.AddGptDisk(SataDisk(0));
  EFI_HANDLE Volume = platform.disks.AddGptVolume(Disk, hostfw::VolumeSpec{{}, u"RECOVERY"});

  EXPECT_EQ(FullPaths(SataDisk(0)), std::vector<Bytes>{DefaultFileOn(Volume)});
  platform.labelFilter.Install({u"RECOVERY"});
  EXPECT_TRUE(FullPaths(SataDisk(0)).empty());

  platform.FailEveryCall("File.GetInfo", EFI_DEVICE_ERROR, LabelId);
  platform.labelFilter.Asked.clear();
  EXPECT_EQ(FullPaths(SataDisk(0)), std::vector<Bytes>{DefaultFileOn(Volume)});
  EXPECT_TRUE(platform.labelFilter.Asked.empty());
}

TEST_F(VolumeSearchTest, PathWithoutADeviceOffersNothing) {
  platform.disks.AddGptVolume(platform.disks.AddGptDisk(SataDisk(0)));
  EXPECT_EQ(ExpandDefaultBootFile(AsPath(SataDisk(3)), nullptr), nullptr);
  EXPECT_EQ(ExpandDefaultBootFile(AsPath(Cat({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {}, 2), EndEntire()})), nullptr),
            nullptr);
  EXPECT_EQ(platform.CallCount("ConnectController"), 0u);
}

// Each allocation fails in turn: whatever an expansion returns, it leaves no
// pool block and no file handle behind.
TEST_F(VolumeSearchTest, ExhaustedPoolLeavesNothingBehind) {
  EFI_HANDLE Disk = platform.disks.AddGptDisk(SataDisk(0));
  EFI_HANDLE Volume = platform.disks.AddGptVolume(Disk, hostfw::VolumeSpec{{}, u"EFI"});
  EFI_HANDLE Stick = AddStick(1);
  platform.labelFilter.Install({u"STICK"});
  struct Case {
    Bytes Option;
    Bytes Expected;
  } Cases[] = {
      {SataDisk(0), DefaultFileOn(Volume)},
      {Path({File}), With(Stick, File)},
  };
  for (const Case &C : Cases) {
    for (UINTN Nth = 1;; ++Nth) {
      SCOPED_TRACE(Nth);
      platform.FailAllocation(Nth);
      EFI_DEVICE_PATH_PROTOCOL *Full = NextFullBootPath(AsPath(C.Option), nullptr);
      const bool Hit = platform.pool.FailureHit();
      std::optional<Bytes> Got;
      if (Full != nullptr) Got = hostfw::PathBytes(Full);
      PoolFree(Full);
      EXPECT_EQ(platform.OutstandingAllocations(), 0u);
      EXPECT_EQ(platform.files.OpenHandles(), 0u);
      if (!Hit) {
        EXPECT_EQ(Got, C.Expected);
        break;
      }
    }
  }
}

class VolumeLabelTest : public VolumeSearchTest {
 protected:
  // The label read, or the status of the failure (with the label left NULL).
  std::optional<std::u16string> Read(EFI_HANDLE Volume, EFI_STATUS *Status = nullptr) {
    CHAR16 *Label = nullptr;
    const EFI_STATUS S = GetVolumeLabel(Volume, &Label);
    if (Status != nullptr) *Status = S;
    if (EFI_ERROR(S)) {
      EXPECT_EQ(Label, nullptr);
      return std::nullopt;
    }
    const std::u16string Text = hostfw::ReadDriverString(Label);
    EXPECT_EQ(platform.pool.Find(Label)->Size, 2 * (Text.size() + 1));
    PoolFree(Label);
    return Text;
  }
};

TEST_F(VolumeLabelTest, ReadsTheLabelIntoAStringOfItsOwn) {
  EXPECT_EQ(Read(platform.files.AddVolume(Path({Acpi}), {{}, u"EFI SYSTEM"})), u"EFI SYSTEM");
  EXPECT_EQ(Read(platform.files.AddVolume(Path({Acpi}), {{}, u""})), u"");
}

// The record is the volume's: a label with no terminator, or a record of an
// odd size, ends with the record.
TEST_F(VolumeLabelTest, LabelEndsWithItsRecord) {
  struct Case {
    const char *Name;
    Bytes Record;
    std::u16string Expected;
  } Cases[] = {
      {"no terminator", hostfw::U16Bytes(u"ABC", false), u"ABC"},
      {"an odd size", {'A', 0, 'B'}, u"A"},
      {"bytes after the terminator", hostfw::U16Bytes(std::u16string(u"AB\0CD", 5), false), u"AB"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    hostfw::VolumeSpec Params;
    Params.LabelRecord = C.Record;
    EXPECT_EQ(Read(platform.files.AddVolume(Path({Acpi}), Params)), C.Expected);
  }
}

TEST_F(VolumeLabelTest, FailuresLeaveNoLabel) {
  EFI_HANDLE Volume = platform.files.AddVolume(Path({Acpi}), {});
  CHAR16 Existing[] = u"x";
  CHAR16 *NotNull = Existing;
  EXPECT_EQ(GetVolumeLabel(Volume, &NotNull), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NotNull, Existing);
  EXPECT_EQ(GetVolumeLabel(Volume, nullptr), EFI_INVALID_PARAMETER);
  CHAR16 *Label = nullptr;
  EXPECT_EQ(GetVolumeLabel(nullptr, &Label), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVolumeLabel(platform.AddHandle(Path({Acpi})), &Label), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Label, nullptr);

  struct Case {
    const char *Name;
    const char *Service;
    size_t Nth;
    EFI_STATUS Injected;
    EFI_STATUS Expected;
  } Cases[] = {
      {"volume does not open", "SimpleFileSystem.OpenVolume", 1, EFI_MEDIA_CHANGED, EFI_INVALID_PARAMETER},
      {"size query fails", "File.GetInfo", 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED},
      {"size query answers no size", "File.GetInfo", 1, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER},
      {"size query succeeds on no buffer", "File.GetInfo", 1, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {"read fails", "File.GetInfo", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    platform.FailCall(C.Service, C.Nth, C.Injected);
    EFI_STATUS Status = EFI_SUCCESS;
    EXPECT_EQ(Read(Volume, &Status), std::nullopt);
    EXPECT_EQ(Status, C.Expected);
    platform.calls.ClearFailures();
  }
}

TEST_F(VolumeLabelTest, ExhaustedPoolLeavesNothingBehind) {
  EFI_HANDLE Volume = platform.files.AddVolume(Path({Acpi}), {{}, u"DATA"});
  for (UINTN Nth = 1;; ++Nth) {
    SCOPED_TRACE(Nth);
    platform.FailAllocation(Nth);
    EFI_STATUS Status = EFI_SUCCESS;
    const std::optional<std::u16string> Label = Read(Volume, &Status);
    const bool Hit = platform.pool.FailureHit();
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
    EXPECT_EQ(platform.files.OpenHandles(), 0u);
    if (!Hit) {
      EXPECT_EQ(Label, u"DATA");
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  }
}

}  // namespace
