// The simulated storage devices behave as UEFI says, so driver tests built on
// them can be trusted: partition tables in the bytes, Block I/O bounds, file
// system lookups and handle tracking.
#include <gtest/gtest.h>

#include <cstring>

#include "hostfw/byte_services.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/device_path.h"
#include "uefi/protocols/file.h"
#include "uefi/protocols/simple_file_system.h"

namespace {

using hostfw::Bytes;

// Builds the number from its most significant byte, at the highest offset, down to At: bytes 55 AA
// at 510 give 0xAA55. Width may be at most 8, since more would shift the top bytes out, and the
// caller must keep At + Width within B.
UINT64 Le(const Bytes &B, size_t At, int Width) {
  UINT64 V = 0;
  for (int i = Width - 1; i >= 0; --i) V = (V << 8) | B[At + i];
  return V;
}

class StorageTest : public hostfw::PlatformTest {
 protected:
  // Attaching sets the driver's global references without running its start-up;
  // FirmwareAndLoadFileDevicesHandOverTheirBytes needs the global BootServices to free a buffer.
  void SetUp() override { platform.AttachDriver(); }
  const Bytes DiskPath = hostfw::Path({hostfw::PciNode(0, 0x1F)});

  // Nothing ties T to Guid: the caller must name a matching pair, because a wrong one still
  // compiles and misreads the structure.
  template <typename T>
  T *Protocol(EFI_HANDLE Handle, const EFI_GUID &Guid) {
    return static_cast<T *>(platform.handles.Interface(Handle, Guid));
  }
};

TEST_F(StorageTest, GptVolumesAreWrittenIntoAValidTableAndNamedByTheirHardDriveNode) {
  // 4096 blocks put the last one at LBA 4095, where the backup header is looked for below.
  EFI_HANDLE Disk = platform.disks.AddGptDisk(DiskPath, {.Blocks = 4096});
  // The two volumes differ in their spec: a VolumeSpec brings a file system, std::nullopt leaves
  // bare blocks. The Has checks at the end rest on this.
  EFI_HANDLE First = platform.disks.AddGptVolume(Disk, hostfw::VolumeSpec{}, 100);
  EFI_HANDLE Second = platform.disks.AddGptVolume(Disk, std::nullopt, 200);
  // Read only after both volumes are added, so that the bytes hold both table entries.
  const Bytes Image = platform.disks.Read(Disk);

  // 450 is 446 + 4, the type byte of the first MBR partition entry.
  EXPECT_EQ(Image[450], 0xEE);  // protective MBR
  EXPECT_EQ(Le(Image, 510, 2), 0xAA55u);
  // The primary header sits in LBA 1 and its backup in the disk's last block; both must pass the
  // same checks.
  for (UINT64 HeaderLba : {UINT64(1), UINT64(4095)}) {
    SCOPED_TRACE(HeaderLba);
    // A copy of the 92 header bytes the checksum covers, because the CRC field has to be cleared
    // without touching Image.
    Bytes Header(Image.begin() + HeaderLba * 512, Image.begin() + HeaderLba * 512 + 92);
    EXPECT_EQ(std::memcmp(Header.data(), "EFI PART", 8), 0);
    const UINT32 HeaderCrc = UINT32(Le(Header, 16, 4));
    // A GPT header's CRC is computed with its own field as zero, so the stored value is saved
    // first and then wiped from the copy.
    std::fill(Header.begin() + 16, Header.begin() + 20, 0);
    EXPECT_EQ(hostfw::Crc32(Header.data(), 92), HeaderCrc);
    // The array's place is taken from the header being checked, so the backup is tested against
    // the array it names itself. The CRC at 88 covers 128 entries of 128 bytes, 16384 in all.
    const UINT64 Entries = Le(Header, 72, 8);
    EXPECT_EQ(hostfw::Crc32(&Image[Entries * 512], 128 * 128), Le(Header, 88, 4));
  }

  // The primary entry array starts at LBA 2, so the second 128-byte entry spans bytes 1152 to 1279
  // of the disk.
  const Bytes Entry2(Image.begin() + 2 * 512 + 128, Image.begin() + 2 * 512 + 256);
  // Offsets into the node count its 4-byte header; those into the entry have the unique GUID at 16
  // and the first LBA at 32. Comparing the two keeps the device path and the table in step.
  const Bytes Node = platform.disks.HardDriveNodeOf(Second);
  EXPECT_EQ(Le(Node, 4, 4), 2u);                  // partition number
  EXPECT_EQ(Le(Node, 8, 8), Le(Entry2, 32, 8));   // start
  EXPECT_EQ(Le(Node, 16, 8), 200u);               // size
  EXPECT_TRUE(std::equal(Node.begin() + 24, Node.begin() + 40, Entry2.begin() + 16));  // unique GUID
  EXPECT_EQ(Node[40], MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
  EXPECT_EQ(Node[41], SIGNATURE_TYPE_GUID);
  // A partition's path is its disk's path with its own hard drive node added.
  EXPECT_EQ(hostfw::PathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
                platform.handles.Interface(Second, EFI_DEVICE_PATH_PROTOCOL_GUID))),
            hostfw::Path({hostfw::PciNode(0, 0x1F), Node}));

  EXPECT_TRUE(platform.handles.Has(First, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  EXPECT_FALSE(platform.handles.Has(Second, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  EXPECT_TRUE(platform.disks.Media(Second).LogicalPartition);
  // Blocks count from 0, so 200 blocks end at 199.
  EXPECT_EQ(platform.disks.Media(Second).LastBlock, 199u);
}

TEST_F(StorageTest, ReadsIntoABufferOffTheMediasIoAlignAreRefused) {
  EFI_HANDLE Disk = platform.disks.AddGptDisk(DiskPath, {.Blocks = 1024, .IoAlign = 16});
  EFI_HANDLE Volume = platform.disks.AddGptVolume(Disk, std::nullopt, 8);
  // The alignment makes Buffer itself valid for IoAlign 16 and Buffer + 8 certainly not. The 16
  // spare bytes keep the shifted reads inside the array: 8 + 512 is 520 of 528.
  alignas(16) UINT8 Buffer[512 + 16];
  for (EFI_HANDLE Device : {Disk, Volume}) {
    auto *Io = Protocol<EFI_BLOCK_IO_PROTOCOL>(Device, EFI_BLOCK_IO_PROTOCOL_GUID);
    ASSERT_NE(Io, nullptr);
    EXPECT_EQ(Io->Media->IoAlign, 16u);  // a partition inherits its disk's
    EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 0, 512, Buffer), EFI_SUCCESS);
    EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 0, 512, Buffer + 8), EFI_INVALID_PARAMETER);
  }
  // Without IoAlign any buffer does.
  EFI_HANDLE Plain = platform.disks.AddGptDisk(hostfw::Path({hostfw::PciNode(0, 0x1E)}), {.Blocks = 1024});
  auto *Io = Protocol<EFI_BLOCK_IO_PROTOCOL>(Plain, EFI_BLOCK_IO_PROTOCOL_GUID);
  EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 0, 512, Buffer + 1), EFI_SUCCESS);
}

TEST_F(StorageTest, MbrVolumesAreTableEntriesWithTheDiskSignature) {
  EFI_HANDLE Disk = platform.disks.AddMbrDisk(DiskPath, {}, 0xCAFEF00D);
  EFI_HANDLE Volume = platform.disks.AddMbrVolume(Disk, hostfw::VolumeSpec{}, 300);
  const Bytes Image = platform.disks.Read(Disk);
  // The MBR keeps the disk signature at 440 and its first partition entry at 446, with the start
  // LBA at +8 and the block count at +12.
  EXPECT_EQ(Le(Image, 440, 4), 0xCAFEF00Du);
  EXPECT_EQ(Le(Image, 446 + 8, 4), Le(platform.disks.HardDriveNodeOf(Volume), 8, 8));
  EXPECT_EQ(Le(Image, 446 + 12, 4), 300u);
  // The whole node is compared, so its format and signature type bytes count too. The start comes
  // from the table, which lets the test hold wherever the volume is placed.
  EXPECT_EQ(platform.disks.HardDriveNodeOf(Volume),
            hostfw::MbrPartitionNode(1, Le(Image, 446 + 8, 4), 300, 0xCAFEF00D));
}

TEST_F(StorageTest, PartitionReadsAreAWindowOnTheDiskAndStayInBounds) {
  EFI_HANDLE Disk = platform.disks.AddGptDisk(DiskPath, {.Blocks = 1024});
  EFI_HANDLE Volume = platform.disks.AddGptVolume(Disk, std::nullopt, 16);
  auto *Io = Protocol<EFI_BLOCK_IO_PROTOCOL>(Volume, EFI_BLOCK_IO_PROTOCOL_GUID);
  ASSERT_NE(Io, nullptr);
  // First block of the partition, in LBAs of the whole disk.
  const UINT64 Start = Le(platform.disks.HardDriveNodeOf(Volume), 8, 8);
  Bytes Block(512);
  ASSERT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 0, 512, Block.data()), EFI_SUCCESS);
  const Bytes Disk0 = platform.disks.Read(Disk);
  // LBA 0 of the partition must be block Start of the disk, not the disk's own block 0.
  EXPECT_TRUE(std::equal(Block.begin(), Block.end(), Disk0.begin() + Start * 512));

  // Big enough for the two-block read below, so the refusal there is about the partition's end and
  // not about the buffer.
  Bytes Two(1024);
  // Of 16 blocks, LBA 15 is the last: one block from there fits, while two would reach LBA 16.
  EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 15, 512, Block.data()), EFI_SUCCESS);
  EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 15, 1024, Two.data()), EFI_INVALID_PARAMETER);
  // 100 is no multiple of the 512-byte block.
  EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 0, 100, Block.data()), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId + 1, 0, 512, Block.data()), EFI_MEDIA_CHANGED);
}

TEST_F(StorageTest, FileSystemFindsNamesWithoutRegardToCaseAndTracksHandles) {
  EFI_HANDLE Volume = platform.files.AddVolume(DiskPath, {{{u"EFI\\Boot\\a.efi", {1, 2, 3}}, {u"Empty\\", {}}}, u"LBL"});
  auto *Fs = Protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Volume, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  EFI_FILE_PROTOCOL *Root = nullptr;
  ASSERT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *Dir = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Root->Open(Root, &Dir, u"efi\\BOOT", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  // The name is relative to Dir: ".." climbs from EFI\Boot to EFI, then Boot\A.EFI leads down
  // again to the file.
  ASSERT_EQ(Dir->Open(Dir, &File, u"..\\Boot\\A.EFI", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  // This open and the next must fail without touching File, which still holds the good handle used
  // further down.
  EXPECT_EQ(Root->Open(Root, &File, u"EFI\\Boot\\a.efi", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(Root->Open(Root, &File, u"\\nope", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // Root, Dir and File; the two refused opens add none.
  EXPECT_EQ(platform.files.OpenHandles(), 3u);

  UINTN Size = 0;
  EXPECT_EQ(File->GetInfo(File, &EFI_FILE_INFO_ID, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, SIZE_OF_EFI_FILE_INFO + 2 * 6);  // "a.efi" and its terminator
  Bytes Info(Size);
  ASSERT_EQ(File->GetInfo(File, &EFI_FILE_INFO_ID, &Size, Info.data()), EFI_SUCCESS);
  // In EFI_FILE_INFO the file size is at 8, after the structure's own size, and the attributes are
  // at 72, after three sizes and three 16-byte times.
  EXPECT_EQ(Le(Info, 8, 8), 3u);
  EXPECT_EQ(Le(Info, 72, 8) & EFI_FILE_DIRECTORY, 0u);

  // The buffer is larger than the file, so the read succeeds and lowers Got from 8 to 3.
  Bytes Data(8, 0);
  UINTN Got = Data.size();
  ASSERT_EQ(File->Read(File, &Got, Data.data()), EFI_SUCCESS);
  EXPECT_EQ(Got, 3u);
  EXPECT_EQ(Bytes(Data.begin(), Data.begin() + 3), (Bytes{1, 2, 3}));

  // Back to 0 to make the next call a size query. "LBL" with its terminator takes 4 characters, 8
  // bytes.
  Size = 0;
  EXPECT_EQ(Root->GetInfo(Root, &EFI_FILE_SYSTEM_VOLUME_LABEL_ID, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 8u);

  File->Close(File);
  Dir->Close(Dir);
  // With File and Dir closed, only the root's name remains.
  EXPECT_EQ(platform.files.OpenNames(), std::vector<std::u16string>{u""});
  Root->Close(Root);
  EXPECT_EQ(platform.files.OpenHandles(), 0u);
}

TEST_F(StorageTest, FirmwareAndLoadFileDevicesHandOverTheirBytes) {
  const EFI_GUID Name = MakeGuid("0A0B0C0D-0E0F-1011-1213-141516171819");
  // The raw section comes first, so a PE32 read has to pass over it. In the file image it takes 4
  // + 1 bytes and is padded to 8; the PE32 section adds 4 + 2, which makes 14 with no padding at
  // the end.
  const hostfw::FirmwareFile File{Name, {{EFI_SECTION_RAW, {9}}, {EFI_SECTION_PE32, {1, 2}}}};
  EFI_HANDLE Fv = platform.firmwareVolumes.AddVolume(DiskPath, {File});
  auto *Volume = Protocol<EFI_FIRMWARE_VOLUME2_PROTOCOL>(Fv, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
  // A null pointer asks ReadSection to allocate the buffer from pool. The caller then owns it and
  // must free it, after the comparison.
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Auth = 1;
  ASSERT_EQ(Volume->ReadSection(Volume, &Name, EFI_SECTION_PE32, 0, &Buffer, &Size, &Auth), EFI_SUCCESS);
  EXPECT_EQ(Bytes(static_cast<UINT8 *>(Buffer), static_cast<UINT8 *>(Buffer) + Size), (Bytes{1, 2}));
  BootServices->FreePool(Buffer);
  // Sections behind 4-byte headers, each 4-byte aligned.
  EXPECT_EQ(hostfw::FirmwareVolumes::FileImage(File), (Bytes{5, 0, 0, EFI_SECTION_RAW, 9, 0, 0, 0, 6, 0, 0,
                                                             EFI_SECTION_PE32, 1, 2}));

  EFI_HANDLE Nic = platform.loadFiles.AddDevice(DiskPath, {7, 7, 7});
  auto *Load = Protocol<EFI_LOAD_FILE_PROTOCOL>(Nic, EFI_LOAD_FILE_PROTOCOL_GUID);
  // Named rather than passed as a temporary, since FilePath is a bare pointer that stays in use
  // through both loads.
  const Bytes End = hostfw::EndEntire();
  auto *FilePath = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(hostfw::AsPath(End));
  Size = 0;
  EXPECT_EQ(Load->LoadFile(Load, FilePath, TRUE, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 3u);
  Bytes Got(3);
  EXPECT_EQ(Load->LoadFile(Load, FilePath, FALSE, &Size, Got.data()), EFI_SUCCESS);
  EXPECT_EQ(Got, (Bytes{7, 7, 7}));
  // The size query counts as a request as well, so index 1 is the real load, made with BootPolicy
  // FALSE. The assertion guards that index.
  ASSERT_EQ(platform.loadFiles.Requests(Nic).size(), 2u);
  EXPECT_FALSE(platform.loadFiles.Requests(Nic)[1].BootPolicy);
}

}  // namespace
