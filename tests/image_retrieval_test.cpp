// Reading a boot image by full device path from a firmware volume, a file
// system or a Load File device, the image test, and the candidate search.
#include <gtest/gtest.h>

#include "core/file_buffer.h"
#include "core/memory.h"
#include "devpath/device_path.h"
#include "devpath/image_retrieval.h"
#include "hostfw/path_builder.h"
#include "hostfw/pe_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/usb_devices.h"
#include "uefi/protocols/block_io.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;
using hostfw::Cat;
using hostfw::EndEntire;
using hostfw::FileNode;
using hostfw::Node;
using hostfw::Path;
using hostfw::PathBytes;

// Lowest byte first, as PE headers store their fields: Le32(64) gives 0x40, 0, 0, 0.
Bytes Le32(UINT32 V) { return {UINT8(V), UINT8(V >> 8), UINT8(V >> 16), UINT8(V >> 24)}; }

// Works on its own copy, so the image passed in stays intact for the next case. Writing past the
// end grows the copy, with zeros in the gap.
Bytes With(Bytes B, size_t At, const Bytes &Value) {
  if (B.size() < At + Value.size()) B.resize(At + Value.size(), 0);
  std::copy(Value.begin(), Value.end(), B.begin() + At);
  return B;
}

Bytes Truncated(Bytes B, size_t Size) {
  B.resize(Size);
  return B;
}

// A firmware volume whose reads allocate the caller's buffer and then fail,
// leaving the buffer behind as a firmware may.
UINTN FailedFirmwareReads = 0;
// Counts the call and allocates through BootServices, so that the block shows up in the platform's
// pool accounting. The result is null when that allocation fails, and the callers then leave the
// size alone.
VOID *LeftBehind(VOID **Buffer) {
  ++FailedFirmwareReads;
  BootServices->AllocatePool(EfiBootServicesData, 64, Buffer);
  return *Buffer;
}
// Buffer and size look like those of a successful read; only the status tells the caller that the
// 64 bytes are no file.
EFI_STATUS EFIAPI FailingReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, VOID **Buffer,
                                  UINTN *BufferSize, EFI_FV_FILETYPE *, EFI_FV_FILE_ATTRIBUTES *, UINT32 *) {
  if (LeftBehind(Buffer) != nullptr) *BufferSize = 64;
  return EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI FailingReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, EFI_SECTION_TYPE, UINTN,
                                     VOID **Buffer, UINTN *BufferSize, UINT32 *) {
  if (LeftBehind(Buffer) != nullptr) *BufferSize = 64;
  return EFI_DEVICE_ERROR;
}

// Most cases damage one field or the length of a valid image. A PE32+ header takes 4 bytes of
// signature, 20 of file header and 240 of optional header, so 263 bytes from the header on are one
// too few and 264 are just enough. The offset 0xFFFFFFF0 plus 264 would wrap to 0xF8 in 32 bits
// and seem to lie inside the image, so a bounds check must not add that way.
TEST(IsBootableImage, AcceptsOnlyPeEfiApplications) {
  const size_t Pe = hostfw::kPeHeaderOffset;
  const Bytes App = hostfw::BuildPeImage();
  const Bytes App32 = hostfw::BuildPeImage({.Magic = hostfw::kPe32Magic, .Machine = hostfw::kMachineI386});
  struct Case {
    const char *Name;
    Bytes Image;
    bool Accepted;
  } Cases[] = {
      {"PE32+ application", App, true},
      {"PE32 application, another machine", App32, true},
      {"PE32+ boot service driver",
       hostfw::BuildPeImage({.Subsystem = hostfw::kSubsystemEfiBootServiceDriver}), false},
      {"PE32 runtime driver",
       hostfw::BuildPeImage({.Magic = hostfw::kPe32Magic, .Subsystem = hostfw::kSubsystemEfiRuntimeDriver}), false},
      {"unknown optional header magic", With(App, Pe + hostfw::kPeMagicOffset, {0x07, 0x01}), false},
      {"bad MZ", With(App, 0, {'M', 'Y'}), false},
      {"bad PE signature", With(App, Pe, {'P', 'E', 0, 1}), false},
      {"63 bytes", Truncated(App, 63), false},
      {"header offset equal to the size", With(Truncated(App, 64), 0x3C, Le32(64)), false},
      {"header offset far beyond", With(App, 0x3C, Le32(0xFFFFFFF0u)), false},
      {"263 bytes from the header on", Truncated(App, Pe + 263), false},
      {"264 bytes from the header on", Truncated(App, Pe + 264), true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(IsBootableImage(C.Image.data(), C.Image.size()), C.Accepted);
  }
  // The size is large enough to pass a length check, so only a test of the pointer itself can
  // reject this.
  EXPECT_FALSE(IsBootableImage(nullptr, 4096));
}

// The header offset is read only once 64 bytes are known to be there.
TEST(IsBootableImage, ShortBufferIsRejectedBeforeAnyFieldIsRead) {
  const Bytes App = hostfw::BuildPeImage();
  // Heap copy of exactly 63 bytes, so a read of the offset at 0x3C (which
  // would reach byte 63) is out of bounds under the sanitizers.
  std::unique_ptr<UINT8[]> Short(new UINT8[63]);
  std::copy(App.begin(), App.begin() + 63, Short.get());
  EXPECT_FALSE(IsBootableImage(Short.get(), 63));
}

class ImageReadTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    platform.AttachDriver();
    // DxeServices is a global, so it is pointed at this test's own platform each time.
    DxeServices = &platform.dxe.Table;
  }
  void TearDown() override {
    // Checked before the base class tears the platform down, so each test in the fixture also
    // proves that it closed its files.
    EXPECT_EQ(platform.files.OpenHandles(), 0u);
    PlatformTest::TearDown();
  }

  // The bytes read, freeing the buffer; std::nullopt for NULL.
  std::optional<Bytes> Read(const Bytes &FullPath, UINTN *SizeOut = nullptr) {
    UINTN Size = 0xDEAD;
    FILE_BUFFER Buffer = ReadFileByDevicePath(AsPath(FullPath), &Size);
    if (SizeOut != nullptr) *SizeOut = Size;
    if (Buffer.Data == nullptr) {
      EXPECT_EQ(Size, 0u);
      return std::nullopt;
    }
    Bytes Out(static_cast<UINT8 *>(Buffer.Data), static_cast<UINT8 *>(Buffer.Data) + Size);
    FileBufferFree(&Buffer);
    return Out;
  }

  // Drops the 4-byte end node, so that more nodes can follow. P must be a complete path that ends
  // in one.
  static Bytes Nodes(const Bytes &P) { return Bytes(P.begin(), P.end() - 4); }

  const Bytes App = hostfw::BuildPeImage({.Payload = {0xC3, 0x01}});
  const Bytes Driver = hostfw::BuildPeImage({.Subsystem = hostfw::kSubsystemEfiBootServiceDriver});
  const Bytes DiskPath = Path({hostfw::AcpiRootNode(), hostfw::PciNode(0, 0x1F)});
  const Bytes FvPath = Path({Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Cat({{11, 0, 0, 0}, Bytes(16, 3)}))});
  const EFI_GUID AppGuid = MakeGuid("3C1F9DF0-6E0B-4B0B-9E6A-2D1F1A4E6F10");
  // The node is spelled out by hand: type, subtype, then the length 20 with its low byte first,
  // which is 4 bytes of header and 16 of GUID.
  const Bytes AppFileNode = Cat({{MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20, 0},
                                 Bytes(reinterpret_cast<const UINT8 *>(&AppGuid),
                                       reinterpret_cast<const UINT8 *>(&AppGuid) + 16)});
  const Bytes Mac = Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Bytes(33, 0x22));
};

TEST_F(ImageReadTest, FirmwareFileIsReadAsItsPe32Section) {
  // The name section stands before the PE32 one, so taking simply the first section would give the
  // wrong bytes.
  platform.firmwareVolumes.AddVolume(
      FvPath, {{AppGuid, {{EFI_SECTION_USER_INTERFACE, {'a', 0}}, {EFI_SECTION_PE32, App}}}});
  EXPECT_EQ(Read(Cat({Nodes(FvPath), AppFileNode, EndEntire()})), App);
  // One section read is enough; the whole-file read is only the fallback for a file without a PE32
  // section.
  EXPECT_EQ(platform.CallCount("FirmwareVolume.ReadSection"), 1u);
  EXPECT_EQ(platform.CallCount("FirmwareVolume.ReadFile"), 0u);
}

TEST_F(ImageReadTest, FirmwareFileWithoutPe32SectionIsReadWhole) {
  const hostfw::FirmwareFile Raw{AppGuid, {{EFI_SECTION_RAW, {1, 2, 3}}}, EFI_FV_FILETYPE_FREEFORM};
  platform.firmwareVolumes.AddVolume(FvPath, {Raw});
  // The expected bytes are the whole file image as the volume stores it, not just the three bytes
  // in its raw section.
  EXPECT_EQ(Read(Cat({Nodes(FvPath), AppFileNode, EndEntire()})), hostfw::FirmwareVolumes::FileImage(Raw));
  EXPECT_EQ(platform.CallCount("FirmwareVolume.ReadSection"), 1u);
  EXPECT_EQ(platform.CallCount("FirmwareVolume.ReadFile"), 1u);
}

TEST_F(ImageReadTest, FirmwareFileTheVolumeLacksGivesNothing) {
  platform.firmwareVolumes.AddVolume(FvPath, {});
  EXPECT_EQ(Read(Cat({Nodes(FvPath), AppFileNode, EndEntire()})), std::nullopt);
  // A Firmware File node too short to hold a name is not asked about.
  EXPECT_EQ(Read(Cat({Nodes(FvPath), Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Bytes(8, 0)), EndEntire()})),
            std::nullopt);
  // The count is still 1, from the first path: the short node holds 8 bytes where a GUID needs 16,
  // and no section read was made for it.
  EXPECT_EQ(platform.CallCount("FirmwareVolume.ReadSection"), 1u);
}

TEST_F(ImageReadTest, FirmwareReadsThatFailAfterAllocatingLeaveNothingBehind) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Failing{};
  Failing.ReadFile = FailingReadFile;
  Failing.ReadSection = FailingReadSection;
  platform.InstallProtocol(platform.AddHandle(FvPath), EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Failing);
  // The counter is a global that outlives a test, so it starts from zero here.
  FailedFirmwareReads = 0;

  EXPECT_EQ(Read(Cat({Nodes(FvPath), AppFileNode, EndEntire()})), std::nullopt);

  // Both reads were made, and each buffer they left went back.
  EXPECT_EQ(FailedFirmwareReads, 2u);
  // Equal totals cover the reader's own blocks as well as the two that the failing calls left.
  EXPECT_EQ(platform.CallCount("AllocatePool"), platform.CallCount("FreePool"));
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

TEST_F(ImageReadTest, NameBehindAnOddLengthNodeIsHandedOverAligned) {
  // A volume reached through a URI of odd length: its File Path node, and so
  // the name in it, starts at an odd offset of the path.
  const Bytes UriVolume = Path({hostfw::AcpiRootNode(), Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, {'h', 't', 'p'})});
  platform.files.AddVolume(UriVolume, {{{u"EFI\\BOOT\\BOOTX64.EFI", App}}});
  EXPECT_EQ(Read(Cat({Nodes(UriVolume), FileNode(u"EFI\\BOOT\\BOOTX64.EFI"), EndEntire()})), App);
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

TEST_F(ImageReadTest, FileIsOpenedNodeByNodeWithoutRegardToCase) {
  platform.files.AddVolume(DiskPath, {{{u"EFI\\Boot\\BootX64.efi", App}}});
  const Bytes Nested =
      Cat({Nodes(DiskPath), FileNode(u"\\EFI"), FileNode(u"BOOT"), FileNode(u"bootx64.EFI"), EndEntire()});
  EXPECT_EQ(Read(Nested), App);
  // Each node is opened relative to the directory before it, and its name is passed on as written.
  // Matching without regard to case is left to the file system.
  EXPECT_EQ(platform.CallArgs("File.Open"), (std::vector<std::string>{"\\EFI", "BOOT", "bootx64.EFI"}));
  EXPECT_EQ(platform.CallCount("File.Close"), 4u);  // root, two directories, the file

  // One node may also hold the whole path, in yet another mix of cases.
  EXPECT_EQ(Read(Cat({Nodes(DiskPath), FileNode(u"\\efi\\boot\\BOOTX64.EFI"), EndEntire()})), App);
}

// A path that names a directory was found, only not as a file, so the read ends there. This
// differs from a missing file, which goes on to Load File in the next test.
TEST_F(ImageReadTest, DirectoryGivesNothingAndEndsTheRead) {
  platform.files.AddVolume(DiskPath, {{{u"EFI\\BOOT\\BOOTX64.EFI", App}}});
  // The same device also answers Load File: it must not be asked.
  EFI_HANDLE Network = platform.loadFiles.AddDevice(DiskPath, App);
  EXPECT_EQ(Read(Cat({Nodes(DiskPath), FileNode(u"\\EFI\\BOOT"), EndEntire()})), std::nullopt);
  EXPECT_TRUE(platform.loadFiles.Requests(Network).empty());
}

TEST_F(ImageReadTest, PathTheFileSystemCannotFollowGoesToLoadFile) {
  platform.files.AddVolume(DiskPath, {{{u"a.efi", App}}});
  EFI_HANDLE Network = platform.loadFiles.AddDevice(DiskPath, Driver);
  const Bytes Rest = Path({Mac});
  // The volume holds no file for a MAC node, so the driver image can only have come from the Load
  // File device on the same path.
  EXPECT_EQ(Read(Cat({Nodes(DiskPath), Mac, EndEntire()})), Driver);
  ASSERT_EQ(platform.loadFiles.Requests(Network).size(), 2u);
  // The device gets only what follows its own path: the MAC node and an end node.
  EXPECT_EQ(platform.loadFiles.Requests(Network)[0].FilePath, Rest);
  EXPECT_TRUE(platform.loadFiles.Requests(Network)[0].BootPolicy);

  // A missing file also falls through to the device.
  EXPECT_EQ(Read(Cat({Nodes(DiskPath), FileNode(u"b.efi"), EndEntire()})), Driver);
  // Not even a volume to open: the device serves the path as well.
  platform.FailCall("SimpleFileSystem.OpenVolume", 1, EFI_MEDIA_CHANGED);
  EXPECT_EQ(Read(Cat({Nodes(DiskPath), FileNode(u"a.efi"), EndEntire()})), Driver);
}

TEST_F(ImageReadTest, LoadFileIsAskedForTheSizeThenTheBytes) {
  EFI_HANDLE Network = platform.loadFiles.AddDevice(Path({hostfw::PciNode(0, 3), Mac}), App);
  EXPECT_EQ(Read(Path({hostfw::PciNode(0, 3), Mac})), App);
  // The first call passes no buffer and learns the size; the second passes a buffer of exactly
  // that size.
  EXPECT_EQ(platform.CallArgs("LoadFile"), (std::vector<std::string>{"null", std::to_string(App.size())}));
  ASSERT_EQ(platform.loadFiles.Requests(Network).size(), 2u);
  // The device path matches in full, so nothing but the end node is left to hand over.
  EXPECT_EQ(platform.loadFiles.Requests(Network)[1].FilePath, EndEntire());
  EXPECT_TRUE(platform.loadFiles.Requests(Network)[1].BootPolicy);
}

TEST_F(ImageReadTest, FailingDevicesGiveNothing) {
  platform.files.AddVolume(DiskPath, {{{u"a.efi", App}}});
  const Bytes Full = Cat({Nodes(DiskPath), FileNode(u"a.efi"), EndEntire()});
  // Each service fails on its first call, so the read breaks off at a different depth: before a
  // file is open, before its size is known, and before its bytes arrive. No handle may stay open
  // in any of them.
  for (const char *Service : {"File.Open", "File.GetInfo", "File.Read"}) {
    SCOPED_TRACE(Service);
    platform.FailCall(Service, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(Read(Full), std::nullopt);
    EXPECT_EQ(platform.files.OpenHandles(), 0u);
  }
  // No device was added at this path, so there is nothing to ask.
  EXPECT_EQ(Read(Path({hostfw::PciNode(0, 9)})), std::nullopt);
}

TEST_F(ImageReadTest, NoPathOrNoSizeReadsNothing) {
  UINTN Size = 7;
  EXPECT_EQ(ReadFileByDevicePath(nullptr, &Size).Data, nullptr);
  EXPECT_EQ(Size, 7u);
  EXPECT_EQ(ReadFileByDevicePath(AsPath(DiskPath), nullptr).Data, nullptr);
  // No private copy can be made: the size is left alone too.
  platform.FailAllocation(1);
  EXPECT_EQ(ReadFileByDevicePath(AsPath(DiskPath), &Size).Data, nullptr);
  EXPECT_EQ(Size, 7u);
  EXPECT_EQ(platform.CallCount("LocateDevicePath"), 0u);
}

// Files of a few pages and more land in pages of boot-services data, smaller
// ones in pool; a firmware volume's file stays the pool buffer the volume
// allocated. Each goes back with the call that matches it.
TEST_F(ImageReadTest, LargeFilesAreReadIntoPagesAndGoBackAsPages) {
  const UINTN From = FILE_BUFFER_PAGES_FROM;
  struct Case {
    const char *Source;
    UINTN Size;
    UINTN Pages;  // 0: pool
  } Cases[] = {
      {"file system", From - 1, 0},        {"file system", From, 4},
      {"file system", 1536 * 1024 + 1, 385}, {"Load File", From - 1, 0},
      {"Load File", From + 1, 5},          {"firmware volume", 1536 * 1024, 0},
  };
  UINT8 Device = 0x10;
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Source) + ", " + std::to_string(C.Size) + " bytes");
    ++Device;
    Bytes File(C.Size);
    for (size_t i = 0; i < File.size(); ++i) File[i] = UINT8(i * 7 + Device);
    Bytes Full;
    if (std::string(C.Source) == "file system") {
      const Bytes Disk = Path({hostfw::AcpiRootNode(), hostfw::PciNode(0, Device)});
      platform.files.AddVolume(Disk, {{{u"EFI\\big.efi", File}}});
      Full = Cat({Nodes(Disk), FileNode(u"EFI"), FileNode(u"big.efi"), EndEntire()});
    } else if (std::string(C.Source) == "Load File") {
      Full = Path({hostfw::PciNode(0, Device), Mac});
      platform.loadFiles.AddDevice(Full, File);
    } else {
      const Bytes Fv = Path({Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Cat({{11, 0, 0, 0}, Bytes(16, Device)}))});
      platform.firmwareVolumes.AddVolume(Fv, {{AppGuid, {{EFI_SECTION_PE32, File}}}});
      Full = Cat({Nodes(Fv), AppFileNode, EndEntire()});
    }
    const size_t PageFrees = platform.CallCount("FreePages");

    UINTN Size = 0;
    FILE_BUFFER Buffer = ReadFileByDevicePath(AsPath(Full), &Size);
    ASSERT_NE(Buffer.Data, nullptr);
    EXPECT_EQ(Buffer.Pages, C.Pages);
    ASSERT_EQ(Size, C.Size);
    EXPECT_EQ(Bytes(static_cast<UINT8 *>(Buffer.Data), static_cast<UINT8 *>(Buffer.Data) + Size), File);
    ASSERT_EQ(platform.OutstandingAllocations(), 1u);
    const hostfw::Allocation Held = platform.pool.Outstanding()[0];
    EXPECT_EQ(Held.Address, Buffer.Data);
    EXPECT_EQ(Held.Pages, C.Pages);
    EXPECT_EQ(Held.Type, EfiBootServicesData);

    FileBufferFree(&Buffer);
    EXPECT_EQ(Buffer.Data, nullptr);
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
    EXPECT_EQ(platform.CallCount("FreePages") - PageFrees, C.Pages != 0 ? 1u : 0u);
  }
}

// A read that fails once the pages are there gives them back as pages.
TEST_F(ImageReadTest, FailedReadIntoPagesGivesThePagesBack) {
  const Bytes Large(FILE_BUFFER_PAGES_FROM * 2, 0x4C);
  platform.files.AddVolume(DiskPath, {{{u"EFI\\big.efi", Large}}});
  const Bytes FromDisk = Cat({Nodes(DiskPath), FileNode(u"EFI"), FileNode(u"big.efi"), EndEntire()});
  const Bytes FromDevice = Path({hostfw::PciNode(0, 3), Mac});
  platform.loadFiles.AddDevice(FromDevice, Large);
  platform.FailCall("File.Read", 1, EFI_DEVICE_ERROR);
  // The size query, then the read into the pages.
  platform.FailCall("LoadFile", 2, EFI_DEVICE_ERROR);

  EXPECT_EQ(Read(FromDisk), std::nullopt);
  EXPECT_EQ(Read(FromDevice), std::nullopt);
  EXPECT_EQ(platform.CallArgs("AllocatePages"), (std::vector<std::string>{"8", "8"}));
  EXPECT_EQ(platform.CallArgs("FreePages"), (std::vector<std::string>{"8", "8"}));
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

// Each allocation of a read fails in turn: whatever the read then returns,
// it leaves no pool block and no file handle behind.
TEST_F(ImageReadTest, ExhaustedPoolLeavesNothingBehind) {
  platform.files.AddVolume(DiskPath, {{{u"EFI\\a.efi", App}}});
  platform.firmwareVolumes.AddVolume(FvPath, {{AppGuid, {{EFI_SECTION_RAW, App}}}});
  platform.loadFiles.AddDevice(Path({hostfw::PciNode(0, 3), Mac}), App);
  const Bytes Paths[] = {
      Cat({Nodes(DiskPath), FileNode(u"EFI"), FileNode(u"a.efi"), EndEntire()}),
      Cat({Nodes(FvPath), AppFileNode, EndEntire()}),
      Path({hostfw::PciNode(0, 3), Mac}),
  };
  for (const Bytes &Full : Paths) {
    for (UINTN Nth = 1;; ++Nth) {
      SCOPED_TRACE(Nth);
      platform.FailAllocation(Nth);
      UINTN Size = 0;
      FILE_BUFFER Buffer = ReadFileByDevicePath(AsPath(Full), &Size);
      const bool Hit = platform.pool.FailureHit();
      const bool Read = Buffer.Data != nullptr;
      FileBufferFree(&Buffer);
      EXPECT_EQ(platform.OutstandingAllocations(), 0u);
      EXPECT_EQ(platform.files.OpenHandles(), 0u);
      if (!Hit) {
        EXPECT_TRUE(Read);
        break;
      }
    }
  }
}

class FindBootImageTest : public ImageReadTest {
 protected:
  struct Found {
    std::optional<Bytes> Image;
    std::optional<Bytes> FullPath;
    UINTN Size;
  };
  Found Find(const Bytes &Option, EFI_DEVICE_PATH_PROTOCOL *Entry = nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *FullPath = Entry;
    UINTN Size = 0xDEAD;
    FILE_BUFFER Image = FindBootImage(AsPath(Option), &FullPath, &Size);
    Found F{std::nullopt, std::nullopt, Size};
    if (Image.Data != nullptr) {
      F.Image = Bytes(static_cast<UINT8 *>(Image.Data), static_cast<UINT8 *>(Image.Data) + Size);
      FileBufferFree(&Image);
    }
    if (FullPath != nullptr) {
      EXPECT_NE(FullPath, Entry);
      F.FullPath = PathBytes(FullPath);
      BootServices->FreePool(FullPath);
    }
    return F;
  }
};

TEST_F(FindBootImageTest, FullPathToAnApplicationGivesItsBytesAndACopyOfThePath) {
  platform.files.AddVolume(DiskPath, {{{u"EFI\\Velnor\\loader.efi", App}}});
  const Bytes Option = Cat({Nodes(DiskPath), FileNode(u"\\EFI\\Velnor\\loader.efi"), EndEntire()});
  const Found F = Find(Option);
  EXPECT_EQ(F.Image, App);
  // The option is already a full path, so the path returned has the same bytes, though in a block
  // of its own.
  EXPECT_EQ(F.FullPath, Option);
  EXPECT_EQ(F.Size, App.size());
}

// Both files can be read and are well-formed images; their subsystem alone rules them out. The
// file system and the firmware volume are both tried, as the check must hold for either source.
TEST_F(FindBootImageTest, ImageThatIsNoApplicationIsNeverReturned) {
  platform.files.AddVolume(DiskPath, {{{u"driver.efi", Driver}}});
  platform.firmwareVolumes.AddVolume(FvPath, {{AppGuid, {{EFI_SECTION_PE32, Driver}}}});
  for (const Bytes &Option : {Cat({Nodes(DiskPath), FileNode(u"driver.efi"), EndEntire()}),
                              Cat({Nodes(FvPath), AppFileNode, EndEntire()})}) {
    const Found F = Find(Option);
    EXPECT_EQ(F.Image, std::nullopt);
    EXPECT_EQ(F.FullPath, std::nullopt);
    EXPECT_EQ(F.Size, 0u);
  }
}

// A candidate that is no application, or holds no such file, gives way to
// the next one; every path passed over is freed.
TEST_F(FindBootImageTest, SearchGoesOnPastRejectedCandidates) {
  // The option holds a file node and no device, so each volume is a candidate for it. The first
  // has a driver under that name, the second has no file, and the third has the application.
  const Bytes File = FileNode(u"\\EFI\\x.efi");
  platform.files.AddVolume(Path({hostfw::PciNode(0, 3)}), {{{u"EFI\\x.efi", Driver}}});
  platform.files.AddVolume(Path({hostfw::PciNode(0, 4)}), {});
  platform.files.AddVolume(DiskPath, {{{u"EFI\\x.efi", App}}});

  const Found F = Find(Path({File}));

  EXPECT_EQ(F.Image, App);
  // The path returned is the expanded one, with the device in front of the file node, not the
  // option as given.
  EXPECT_EQ(F.FullPath, Cat({Nodes(DiskPath), File, EndEntire()}));
  EXPECT_EQ(F.Size, App.size());
}

// Large candidates come in pages: one rejected goes back as pages before the
// search goes on, and the image found is handed over in its pages.
TEST_F(FindBootImageTest, LargeCandidatesInPages) {
  const Bytes Padding(FILE_BUFFER_PAGES_FROM * 3, 0x90);
  const Bytes LargeDriver = hostfw::BuildPeImage({.Subsystem = hostfw::kSubsystemEfiBootServiceDriver,
                                                  .Payload = Padding});
  const Bytes LargeApp = hostfw::BuildPeImage({.Payload = Padding});
  const Bytes File = FileNode(u"\\EFI\\x.efi");
  platform.files.AddVolume(Path({hostfw::PciNode(0, 3)}), {{{u"EFI\\x.efi", LargeDriver}}});
  platform.files.AddVolume(DiskPath, {{{u"EFI\\x.efi", LargeApp}}});

  EFI_DEVICE_PATH_PROTOCOL *FullPath = nullptr;
  UINTN Size = 0;
  FILE_BUFFER Image = FindBootImage(AsPath(Path({File})), &FullPath, &Size);

  ASSERT_NE(Image.Data, nullptr);
  EXPECT_EQ(Image.Pages, PagesFor(LargeApp.size()));
  EXPECT_EQ(Bytes(static_cast<UINT8 *>(Image.Data), static_cast<UINT8 *>(Image.Data) + Size), LargeApp);
  EXPECT_EQ(platform.CallArgs("FreePages"), (std::vector<std::string>{std::to_string(PagesFor(LargeDriver.size()))}));
  FileBufferFree(&Image);
  BootServices->FreePool(FullPath);
  EXPECT_EQ(platform.CallCount("FreePages"), 2u);
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

TEST_F(FindBootImageTest, NoCandidateLeavesNothingAndReportsNothing) {
  const Found F = Find(Path({FileNode(u"\\nowhere.efi")}));
  EXPECT_EQ(F.Image, std::nullopt);
  EXPECT_EQ(F.FullPath, std::nullopt);
  // Find starts the size at 0xDEAD, so the 0 was written by the search.
  EXPECT_EQ(F.Size, 0u);
}

// The search resumes after the path it is given, and never frees that one.
TEST_F(FindBootImageTest, PathPassedInIsTheCallersToKeep) {
  platform.files.AddVolume(DiskPath, {{{u"a.efi", App}}});
  const Bytes Option = Cat({Nodes(DiskPath), FileNode(u"a.efi"), EndEntire()});
  // The search resumes by comparing with this path, so it has to equal the one candidate the
  // option yields.
  EFI_DEVICE_PATH_PROTOCOL *Entry = DevPathClone(AsPath(Option));
  const Found F = Find(Option, Entry);
  // A volume path has one full path: after it, nothing.
  EXPECT_EQ(F.Image, std::nullopt);
  EXPECT_EQ(F.Size, 0u);
  // Asked before the test frees the block itself; afterwards the answer would say nothing about
  // the search.
  EXPECT_FALSE(platform.pool.IsFreed(Entry));
  BootServices->FreePool(Entry);
}

// Two handles may carry byte-equal device paths (a plain
// InstallProtocolInterface allows it): a second volume under the first one's
// path. Whether the option names the whole disk or the stick by its USB
// class, the search tries that one full path once and ends, past a driver
// that is no application.
TEST_F(FindBootImageTest, VolumesWithByteEqualPathsEndTheSearch) {
  const Bytes UsbPort =
      Path({hostfw::AcpiRootNode(), hostfw::PciNode(0, 0x14), Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 0})});
  const Bytes AnyUsb = Path({Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, Bytes(7, 0xFF))});
  const hostfw::VolumeSpec Rejected{{{u"EFI\\BOOT\\BOOTX64.EFI", Driver}}};
  struct Case {
    const char *Name;
    Bytes Disk;
    Bytes Option;
  } Cases[] = {{"whole disk", DiskPath, DiskPath}, {"USB stick by class", UsbPort, AnyUsb}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const bool Stick = C.Disk == UsbPort;
    EFI_HANDLE Disk = platform.disks.AddGptDisk(C.Disk, {.Blocks = 4096, .Removable = Stick});
    if (Stick) platform.usb.InstallDevice(Disk, hostfw::UsbStick(0x0781, 0x5567, u"A"));
    const Bytes VolumePath = PathBytes(DevPathOfHandle(platform.disks.AddGptVolume(Disk, Rejected)));
    EFI_HANDLE Twin = platform.files.AddVolume(VolumePath, Rejected);
    ASSERT_EQ(PathBytes(DevPathOfHandle(Twin)), VolumePath);

    const size_t Reads = platform.CallCount("File.Read");
    const Found F = Find(C.Option);
    EXPECT_EQ(F.Image, std::nullopt);
    EXPECT_EQ(F.FullPath, std::nullopt);
    EXPECT_EQ(F.Size, 0u);
    // One read of the file the one full path names.
    EXPECT_EQ(platform.CallCount("File.Read"), Reads + 1);
  }
}

// Volumes that change while the search runs can make the expansion hand back
// a path it offered before: here the two media swap removable and fixed at
// every connect pass from the third on, so the bare file name is offered on
// P, Q, then P again, and so on. The search ends at the first repeat.
TEST_F(FindBootImageTest, APathOfferedAgainEndsTheSearch) {
  const hostfw::VolumeSpec Rejected{{{u"x.efi", Driver}}};
  EFI_HANDLE P = platform.disks.AddVolumeDisk(Path({hostfw::PciNode(0, 3)}), Rejected, {.Removable = true});
  EFI_HANDLE Q = platform.disks.AddVolumeDisk(Path({hostfw::PciNode(0, 4)}), Rejected, {.Removable = false});
  auto MediaOf = [&](EFI_HANDLE H) {
    return static_cast<EFI_BLOCK_IO_PROTOCOL *>(platform.handles.Interface(H, EFI_BLOCK_IO_PROTOCOL_GUID))->Media;
  };
  int Passes = 0;
  platform.controllers.OnConnect(P, [&](const hostfw::ConnectCall &) {
    if (++Passes >= 3) {
      MediaOf(P)->RemovableMedia = !MediaOf(P)->RemovableMedia;
      MediaOf(Q)->RemovableMedia = !MediaOf(Q)->RemovableMedia;
    }
    return EFI_SUCCESS;
  });

  const Found F = Find(Path({FileNode(u"x.efi")}));
  EXPECT_EQ(F.Image, std::nullopt);
  EXPECT_EQ(F.Size, 0u);
  EXPECT_EQ(platform.CallCount("File.Read"), 2u);
  EXPECT_EQ(Passes, 3);
}

TEST_F(FindBootImageTest, ExhaustedPoolLeavesNothingBehind) {
  platform.files.AddVolume(DiskPath, {{{u"EFI\\a.efi", App}, {u"EFI\\d.efi", Driver}}});
  for (const Bytes &Option : {Cat({Nodes(DiskPath), FileNode(u"EFI"), FileNode(u"a.efi"), EndEntire()}),
                              Cat({Nodes(DiskPath), FileNode(u"\\EFI\\d.efi"), EndEntire()})}) {
    for (UINTN Nth = 1;; ++Nth) {
      SCOPED_TRACE(Nth);
      platform.FailAllocation(Nth);
      EFI_DEVICE_PATH_PROTOCOL *FullPath = nullptr;
      UINTN Size = 0;
      FILE_BUFFER Image = FindBootImage(AsPath(Option), &FullPath, &Size);
      const bool Hit = platform.pool.FailureHit();
      EXPECT_EQ(Image.Data == nullptr, FullPath == nullptr);
      if (Image.Data != nullptr) {
        EXPECT_EQ(Size, App.size());
        FileBufferFree(&Image);
        BootServices->FreePool(FullPath);
      } else {
        EXPECT_EQ(Size, 0u);
      }
      EXPECT_EQ(platform.OutstandingAllocations(), 0u);
      EXPECT_EQ(platform.files.OpenHandles(), 0u);
      if (!Hit) break;
    }
  }
}

}  // namespace
