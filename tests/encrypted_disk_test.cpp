// Finding the BitLocker volume on the disk a boot option points to: the
// volume header test, the path comparisons, and the disks themselves (MBR,
// GPT, whole-disk volumes, removable media, failing reads).
#include "boot/encrypted_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/pool.h"
#include "hostfw/boot_sectors.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "loadopt/load_option.h"
#include "uefi/protocols/block_io.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;
using hostfw::Cat;
using hostfw::Node;
using hostfw::Path;

using hostfw::BitLockerBootSector;

void PutLe32(Bytes &B, size_t At, UINT32 V) {
  for (int i = 0; i < 4; ++i) B[At + i] = UINT8(V >> (8 * i));
}

TEST(BitLockerSectorTest, EveryGeometryFieldMustBeZero) {
  EXPECT_TRUE(IsBitLockerBootSector(BitLockerBootSector().data()));
  struct Case {
    size_t Offset;
    UINT8 Value;
    bool Expected;
  } Cases[] = {
      {3, 'X', false}, {10, '_', false},                                  // OEM name
      {14, 1, false},  {15, 1, false},   {16, 2, false},                  // reserved sectors, FATs
      {17, 1, false},  {18, 1, false},   {19, 1, false}, {20, 1, false},  // root entries, 16-bit total
      {22, 1, false},  {23, 1, false},                                    // 16-bit sectors per FAT
      {32, 1, false},  {35, 1, false},                                    // 32-bit total sectors
      {11, 7, true},   {13, 1, true},    {21, 0, true},  {24, 9, true},  {31, 9, true}, {36, 0x80, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Offset);
    Bytes S = BitLockerBootSector();
    S[C.Offset] = C.Value;
    EXPECT_EQ(IsBitLockerBootSector(S.data()), C.Expected);
  }
}

class PathComparisonTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }

  const Bytes Acpi = hostfw::AcpiRootNode();
  const Bytes Bridge = hostfw::PciNode(0, 0x1C);
  const Bytes Sata = hostfw::PciNode(2, 0x1F);
  const Bytes Port0 = Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {0, 0, 0xFF, 0xFF, 0, 0});
  const Bytes Port1 = Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {1, 0, 0xFF, 0xFF, 0, 0});
  const Bytes Hd = hostfw::GptPartitionNode(1, 2048, 65536);
  const Bytes File = hostfw::FileNode(u"EFI\\Boot\\bootx64.efi");
};

TEST_F(PathComparisonTest, ContainsWantsTheInnerNodesInARow) {
  const Bytes Outer = Path({Acpi, Bridge, Sata, Port0});
  struct Case {
    const char *Name;
    Bytes Inner;
    Bytes Outer;
    bool Expected;
  } Cases[] = {
      {"last two nodes", Path({Sata, Port0}), Outer, true},
      {"first nodes", Path({Acpi, Bridge}), Outer, true},
      {"middle nodes", Path({Bridge, Sata}), Outer, true},
      {"whole path", Outer, Outer, true},
      {"longer than the outer path", Path({Acpi, Bridge, Sata, Port0, Hd}), Outer, false},
      {"not in a row", Path({Acpi, Sata}), Outer, false},
      {"other port", Path({Sata, Port1}), Outer, false},
      // Same first bytes, one byte longer.
      {"node of another length", Path({Cat({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {2, 0x1F, 0})})}), Outer, false},
      {"no inner nodes", hostfw::EndEntire(), Outer, true},
      {"no nodes at all", hostfw::EndEntire(), hostfw::EndEntire(), false},
      // Only the first instance of the outer path counts.
      {"second instance", Path({Sata}), Cat({Acpi, hostfw::EndInstance(), Sata, hostfw::EndEntire()}), false},
      // A node length below the header would stall a walk.
      {"malformed outer path", Path({Sata}),
       Cat({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {2, 0x1F}, 2), Sata, hostfw::EndEntire()}), false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(DevicePathContains(AsPath(C.Inner), AsPath(C.Outer)), C.Expected);
  }
  EXPECT_FALSE(DevicePathContains(nullptr, AsPath(Outer)));
  EXPECT_FALSE(DevicePathContains(AsPath(Outer), nullptr));
}

TEST_F(PathComparisonTest, DiskMatchesWhenItsPciChainAndNodesLeadToTheOption) {
  const Bytes Disk = Path({Acpi, Bridge, Sata, Port0});
  const Bytes Vendor = Node(HARDWARE_DEVICE_PATH, 0x04, Bytes(16, 0x33));
  const Bytes ShortPci = Node(HARDWARE_DEVICE_PATH, HW_PCI_DP);
  struct Case {
    const char *Name;
    Bytes Disk;
    Bytes Option;
    bool Expected;
  } Cases[] = {
      {"option on the disk", Disk, Path({Acpi, Bridge, Sata, Port0, Hd, File}), true},
      {"option on the disk itself", Disk, Path({Acpi, Bridge, Sata, Port0, File}), true},
      {"other function of the controller", Disk, Path({Acpi, Bridge, hostfw::PciNode(3, 0x1F), Port0, Hd, File}),
       false},
      {"other port of the controller", Disk, Path({Acpi, Bridge, Sata, Port1, Hd, File}), false},
      {"option with fewer PCI nodes", Disk, Path({Acpi, Sata, Port0, Hd, File}), false},
      {"disk without PCI nodes", Path({Vendor}), Path({Vendor, Hd, File}), true},
      {"disk without PCI nodes elsewhere", Path({Vendor}), Path({Acpi, Sata, Hd, File}), false},
      // The partition of a disk whose path starts at its Hard Drive node.
      {"disk without nodes", hostfw::EndEntire(), Path({Hd, File}), false},
      // Nodes too short to name a device and function name none.
      {"PCI nodes without device and function", Path({ShortPci, Port0}), Path({ShortPci, Port0, Hd}), false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(MatchDiskPath(AsPath(C.Disk), AsPath(C.Option)), C.Expected);
  }
  EXPECT_FALSE(MatchDiskPath(nullptr, AsPath(Disk)));
  EXPECT_FALSE(MatchDiskPath(AsPath(Disk), nullptr));
}

class EncryptedDiskTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }
  void TearDown() override {
    FreeLoadOption(&Option);
    hostfw::PlatformTest::TearDown();
  }

  // The handle's path with a file node: an option for a file on it.
  Bytes FileOn(EFI_HANDLE Device) const {
    Bytes P = hostfw::PathBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        platform.handles.Interface(Device, EFI_DEVICE_PATH_PROTOCOL_GUID)));
    const Bytes F = hostfw::FileNode(u"EFI\\Microsoft\\Boot\\bootmgfw.efi");
    P.insert(P.end() - 4, F.begin(), F.end());
    return P;
  }
  bool OnEncryptedDisk(const Bytes &FilePath) {
    FreeLoadOption(&Option);
    EXPECT_EQ(InitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                                   u"Windows Boot Manager", AsPath(FilePath), nullptr, 0, nullptr),
              EFI_SUCCESS);
    return IsOptionOnEncryptedDisk(&Option);
  }
  // An MBR disk with one partition that holds a BitLocker volume.
  EFI_HANDLE MbrDiskWithBitLocker(const Bytes &DiskPath, hostfw::DiskSpec Params = {}) {
    EFI_HANDLE Disk = platform.disks.AddMbrDisk(DiskPath, Params);
    EFI_HANDLE Volume = platform.disks.AddMbrVolume(Disk, std::nullopt);
    platform.disks.Write(Volume, 0, BitLockerBootSector());
    return Volume;
  }
  std::vector<std::string> Reads() const { return platform.CallArgs("BlockIo.ReadBlocks"); }

  const Bytes DiskPath = Path({hostfw::AcpiRootNode(), hostfw::PciNode(2, 0x1F),
                               Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {0, 0, 0xFF, 0xFF, 0, 0})});
  const Bytes OtherDiskPath = Path({hostfw::AcpiRootNode(), hostfw::PciNode(2, 0x1F),
                                    Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {1, 0, 0xFF, 0xFF, 0, 0})});
  BOOT_LOAD_OPTION Option = {};
};

TEST_F(EncryptedDiskTest, MbrPartitionHoldingBitLocker) {
  EFI_HANDLE Volume = MbrDiskWithBitLocker(DiskPath);

  EXPECT_TRUE(OnEncryptedDisk(FileOn(Volume)));
  // The whole disk is examined first and finds the volume through entry 0.
  EXPECT_EQ(Reads(), (std::vector<std::string>{"0 512", "64 512"}));
}

TEST_F(EncryptedDiskTest, MediaThatWantAlignedBuffersAreReadToo) {
  // Pool blocks are only 8-aligned: reads into them straight are refused by
  // a controller that needs more.
  for (UINT32 IoAlign : {16u, 512u, 4096u}) {
    SCOPED_TRACE(IoAlign);
    platform.calls = {};
    const Bytes Path = hostfw::Path({hostfw::AcpiRootNode(), hostfw::PciNode(0, UINT8(IoAlign >> 4))});
    EFI_HANDLE Volume = MbrDiskWithBitLocker(Path, {.IoAlign = IoAlign});
    EXPECT_TRUE(OnEncryptedDisk(FileOn(Volume)));
    EXPECT_EQ(Reads(), (std::vector<std::string>{"0 512", "64 512"}));
  }
}

TEST_F(EncryptedDiskTest, GptPartitionHoldingBitLockerBesideTheBootPartition) {
  EFI_HANDLE Disk = platform.disks.AddGptDisk(DiskPath);
  EFI_HANDLE Esp = platform.disks.AddGptVolume(Disk, hostfw::VolumeSpec{});
  EFI_HANDLE Windows = platform.disks.AddGptVolume(Disk, std::nullopt, 4096);
  platform.disks.Write(Windows, 0, BitLockerBootSector());

  // The option boots from the ESP; the volume is found on the disk's other
  // partition, through that partition's own sector 0.
  EXPECT_TRUE(OnEncryptedDisk(FileOn(Esp)));
  // Protective MBR (LBA 0): its entry 0 names the GPT header (LBA 1); the
  // empty entries name sector 0, tested as already read. Then the ESP's
  // sector 0, then the BitLocker one, each read once.
  EXPECT_EQ(Reads(), (std::vector<std::string>{"0 512", "1 512",  // disk
                                               "0 512",           // ESP
                                               "0 512"}));        // Windows
}

TEST_F(EncryptedDiskTest, FourKibibyteSectorsAreReadAsWholeBlocks) {
  // Block I/O refuses reads that are not whole blocks: each read must be one
  // 4096-byte block, tested on its first 512 bytes.
  const hostfw::DiskSpec Params{.Blocks = 2048, .BlockSize = 4096};
  EFI_HANDLE Disk = platform.disks.AddGptDisk(DiskPath, Params);
  EFI_HANDLE Esp = platform.disks.AddGptVolume(Disk, hostfw::VolumeSpec{}, 256);
  EFI_HANDLE Windows = platform.disks.AddGptVolume(Disk, std::nullopt, 256);
  platform.disks.Write(Windows, 0, BitLockerBootSector());
  EFI_HANDLE Plain = platform.disks.AddMbrDisk(OtherDiskPath, Params);
  EFI_HANDLE Fat = platform.disks.AddMbrVolume(Plain, hostfw::VolumeSpec{}, 256);

  EXPECT_TRUE(OnEncryptedDisk(FileOn(Esp)));
  // Each handle's block 0 once, as on 512-byte media: the empty entries test
  // the block in hand.
  EXPECT_EQ(Reads(), (std::vector<std::string>{"0 4096", "1 4096",  // disk: the table, the GPT header
                                               "0 4096",            // ESP
                                               "0 4096"}));         // Windows
  for (const std::string &Read : Reads()) EXPECT_TRUE(Read.ends_with(" 4096")) << Read;
  EXPECT_FALSE(OnEncryptedDisk(FileOn(Fat)));
}

// An option given as a partition short form (its Hard Drive node and the
// file) names no disk by itself: it is expanded to the partition's full path
// before the comparison, so it is on the disk that holds that partition, and
// on no other.
TEST_F(EncryptedDiskTest, PartitionShortFormIsExpandedBeforeTheComparison) {
  DxeServices = &platform.dxe.Table;
  EFI_HANDLE Encrypted = platform.disks.AddGptDisk(DiskPath);
  EFI_HANDLE Esp = platform.disks.AddGptVolume(Encrypted, hostfw::VolumeSpec{});
  EFI_HANDLE Windows = platform.disks.AddGptVolume(Encrypted, std::nullopt, 4096);
  platform.disks.Write(Windows, 0, BitLockerBootSector());
  EFI_HANDLE Plain = platform.disks.AddGptDisk(OtherDiskPath);
  EFI_HANDLE Data = platform.disks.AddGptVolume(Plain, hostfw::VolumeSpec{});
  const Bytes File = hostfw::FileNode(u"EFI\\Microsoft\\Boot\\bootmgfw.efi");
  struct Case {
    const char *Name;
    EFI_HANDLE Partition;
    bool Encrypted;
  } Cases[] = {{"partition on the encrypted disk", Esp, true}, {"partition on the plain disk", Data, false}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(OnEncryptedDisk(Path({platform.disks.HardDriveNodeOf(C.Partition), File})), C.Encrypted);
    EXPECT_EQ(platform.OutstandingAllocations(), 2u);  // the record's description and path: the expansion is freed
  }
}

TEST_F(EncryptedDiskTest, DisksWithoutBitLockerAreNotEncrypted) {
  EFI_HANDLE Gpt = platform.disks.AddGptDisk(DiskPath);
  EFI_HANDLE Esp = platform.disks.AddGptVolume(Gpt, hostfw::VolumeSpec{});
  EFI_HANDLE Mbr = platform.disks.AddMbrDisk(OtherDiskPath);
  EFI_HANDLE Fat = platform.disks.AddMbrVolume(Mbr, hostfw::VolumeSpec{});
  // "-FVE-FS-" with a 32-bit total sector count: a FAT volume, not BitLocker.
  Bytes Sector = BitLockerBootSector();
  PutLe32(Sector, 32, 1024);
  platform.disks.Write(Fat, 0, Sector);

  EXPECT_FALSE(OnEncryptedDisk(FileOn(Esp)));
  EXPECT_FALSE(OnEncryptedDisk(FileOn(Fat)));
}

TEST_F(EncryptedDiskTest, WholeDiskVolumeWithoutPartitionTable) {
  // Boot code stands where the partition entries would be: all four starting
  // LBAs are non-zero, and none names a BitLocker sector.
  Bytes Image(BOOT_SECTOR_SIZE * 16, 0);
  const Bytes Header = BitLockerBootSector();
  std::copy(Header.begin(), Header.end(), Image.begin());
  for (UINT32 k = 0; k < 4; ++k) PutLe32(Image, 454 + 16 * k, k == 3 ? 0x90909090 : k + 1);
  EFI_HANDLE Disk = platform.disks.AddDisk(DiskPath, Image);

  EXPECT_TRUE(OnEncryptedDisk(FileOn(Disk)));
  // The read past the end of the disk fails; sector 0 is tested last.
  EXPECT_EQ(Reads(),
            (std::vector<std::string>{"0 512", "1 512", "2 512", "3 512", std::to_string(0x90909090u) + " 512"}));
}

TEST_F(EncryptedDiskTest, RemovableDisksAreNeverExamined) {
  EFI_HANDLE Volume = MbrDiskWithBitLocker(DiskPath, {.Removable = true});

  EXPECT_FALSE(OnEncryptedDisk(FileOn(Volume)));
  EXPECT_TRUE(Reads().empty());
}

TEST_F(EncryptedDiskTest, OnlyTheOptionsDiskIsExamined) {
  MbrDiskWithBitLocker(OtherDiskPath);
  EFI_HANDLE Plain = platform.disks.AddMbrDisk(DiskPath);
  EFI_HANDLE Volume = platform.disks.AddMbrVolume(Plain, hostfw::VolumeSpec{});

  EXPECT_FALSE(OnEncryptedDisk(FileOn(Volume)));
  // Only the plain disk and its partition were read; the BitLocker disk sits
  // on another port of the same controller.
  EXPECT_EQ(Reads(), (std::vector<std::string>{"0 512", "64 512",  // disk
                                               "0 512"}));        // partition
}

TEST_F(EncryptedDiskTest, FailedReadsMoveOnToTheNextSector) {
  EFI_HANDLE Volume = MbrDiskWithBitLocker(DiskPath);
  // The disk's own sector 0 cannot be read; the partition's handle finds the
  // header in its sector 0.
  platform.FailCall("BlockIo.ReadBlocks", 1, EFI_DEVICE_ERROR);
  EXPECT_TRUE(OnEncryptedDisk(FileOn(Volume)));

  // Every read at the partition's start fails, on the disk (LBA 64) and on
  // the partition (its entries are zero: LBA 0): nothing is found.
  platform.FailEveryCall("BlockIo.ReadBlocks", EFI_DEVICE_ERROR, "64 512");
  platform.FailEveryCall("BlockIo.ReadBlocks", EFI_DEVICE_ERROR, "0 512");
  EXPECT_FALSE(OnEncryptedDisk(FileOn(Volume)));
}

TEST_F(EncryptedDiskTest, NoPoolForTheSectorsEndsTheExamination) {
  EFI_HANDLE Volume = MbrDiskWithBitLocker(DiskPath);
  const Bytes FilePath = FileOn(Volume);
  // Per handle: its path's copy, then the two sectors.
  for (UINTN Nth : {3u, 4u}) {
    SCOPED_TRACE(Nth);
    FreeLoadOption(&Option);
    ASSERT_EQ(InitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                                   u"Windows Boot Manager", AsPath(FilePath), nullptr, 0, nullptr),
              EFI_SUCCESS);
    // The handle buffer comes first.
    platform.FailAllocation(Nth);
    const size_t ReadsBefore = Reads().size();
    // The disk's examination ends; the partition's still finds the volume.
    EXPECT_TRUE(IsOptionOnEncryptedDisk(&Option));
    EXPECT_TRUE(platform.pool.FailureHit());
    // Only the partition's sector 0 was read, once: as its table, which its
    // empty entry 0 then names.
    EXPECT_EQ(Reads().size() - ReadsBefore, 1u);
  }
}

TEST_F(EncryptedDiskTest, NothingToExamine) {
  EXPECT_FALSE(OnEncryptedDisk(FileOn(platform.files.AddVolume(DiskPath, {}))));  // no Block I/O anywhere
  EXPECT_FALSE(IsOptionOnEncryptedDisk(nullptr));

  EFI_HANDLE Volume = MbrDiskWithBitLocker(DiskPath);
  platform.FailCall("LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(OnEncryptedDisk(FileOn(Volume)));
  // An option that lost its path matches no disk.
  BOOT_LOAD_OPTION NoPath = {};
  NoPath.OptionType = LOAD_OPTION_TYPE_BOOT;
  EXPECT_FALSE(IsOptionOnEncryptedDisk(&NoPath));
}

}  // namespace
