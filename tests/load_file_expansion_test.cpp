// Options served by Load File devices: URI options over every device, paths
// matched to a device despite changed addresses, file system images made RAM
// disks, and the RAM disk clean-up, with every page accounted for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "devpath/boot_path_expansion.h"
#include "devpath/device_path.h"
#include "devpath/file_short_form.h"
#include "devpath/image_retrieval.h"
#include "devpath/load_file_expansion.h"
#include "hostfw/path_builder.h"
#include "hostfw/pe_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/ram_disk.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;
using hostfw::Cat;
using hostfw::EndEntire;
using hostfw::FileNode;
using hostfw::Node;
using hostfw::Path;
using hostfw::PathBytes;
using FileSystemImage = hostfw::LoadFileDevices::FileSystemImage;

const Bytes Acpi = hostfw::AcpiRootNode();
Bytes Mac(UINT8 Seed) { return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Cat({Bytes(6, Seed), Bytes(27, 0), {1}})); }
Bytes Ipv4(UINT8 Host) {
  return Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Cat({{192, 168, 1, Host}, {192, 168, 1, 1}, Bytes(15, 0)}));
}
Bytes Ipv6(UINT8 Host) {
  return Node(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Cat({Bytes(15, 0xFE), {Host}, Bytes(44, 0)}));
}
Bytes Dns(UINT8 Server) {
  return Node(MESSAGING_DEVICE_PATH, MSG_DNS_DP, Cat({{0}, {192, 168, 1, Server}, Bytes(12, 0)}));
}
Bytes Uri(const std::string &Text) { return Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, Bytes(Text.begin(), Text.end())); }
Bytes Nodes(const Bytes &P) { return Bytes(P.begin(), P.end() - 4); }

const Bytes BootFile = FileNode(DEFAULT_BOOT_FILE);
const Bytes UriOption = Path({Uri("http://boot.example/recovery.img")});
// Whatever a file system image holds; the file systems on RAM disks come
// from the device's VolumeSpec.
const Bytes DiskImage(6000, 0xE5);

class LoadFileTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    platform.AttachDriver();
    DxeServices = &platform.dxe.Table;
  }
  void TearDown() override {
    EXPECT_TRUE(platform.ramDisks.Live().empty()) << "RAM disks left registered";
    hostfw::PlatformTest::TearDown();
  }

  Bytes PathOf(EFI_HANDLE Handle) { return PathBytes(DevPathOfHandle(Handle)); }
  Bytes DefaultFileOn(EFI_HANDLE RamDisk) { return Cat({Nodes(PathOf(RamDisk)), BootFile, EndEntire()}); }
  Bytes NicPath(UINT8 Slot) { return Path({Acpi, hostfw::PciNode(0, Slot), Mac(Slot), Ipv4(10), Uri("http://x/")}); }
  EFI_HANDLE AddImageDevice(UINT8 Slot, FileSystemImage Image = {DiskImage}) {
    return platform.loadFiles.AddFileSystemDevice(NicPath(Slot), std::move(Image));
  }

  // The path as bytes, after destroying the RAM disk it leads to and freeing
  // it, as the boot sequence does once the attempt is over.
  std::optional<Bytes> Release(EFI_DEVICE_PATH_PROTOCOL *Full) {
    if (Full == nullptr) return std::nullopt;
    Bytes Out = PathBytes(Full);
    if (EFI_DEVICE_PATH_PROTOCOL *RamDisk = RamDiskPathOf(Full)) {
      DestroyRamDisk(RamDisk);
      BootServices->FreePool(RamDisk);
    }
    BootServices->FreePool(Full);
    return Out;
  }
  UINTN LivePages() const {
    UINTN Pages = 0;
    for (const hostfw::Allocation &A : platform.pool.Outstanding()) Pages += A.Pages;
    return Pages;
  }
};

TEST_F(LoadFileTest, DeviceServingTheImageItselfGivesItsOwnPath) {
  EFI_HANDLE Device = platform.loadFiles.AddDevice(NicPath(3), hostfw::BuildPeImage());
  EXPECT_EQ(Release(ExpandUriPath(AsPath(UriOption), nullptr)), NicPath(3));
  ASSERT_EQ(platform.loadFiles.Requests(Device).size(), 1u);
  EXPECT_EQ(platform.loadFiles.Requests(Device)[0].FilePath, UriOption);
  EXPECT_TRUE(platform.loadFiles.Requests(Device)[0].BootPolicy);
  EXPECT_EQ(platform.CallCount("AllocatePages"), 0u);
  // Every device is offered the URI only after everything was connected.
  EXPECT_EQ(platform.CallCount("DxeServices.Dispatch"), 1u);
}

TEST_F(LoadFileTest, FileSystemImageBecomesARamDiskOfReservedPagesWithItsDefaultFile) {
  // Whole pages for the image, a partial one counted as one.
  struct Case {
    UINTN Size;
    UINTN Pages;
  } Cases[] = {{6000, 2}, {4096, 1}, {8192, 2}, {4097, 2}};
  UINT8 Slot = 3;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Size);
    EFI_HANDLE Device = AddImageDevice(Slot, {Bytes(C.Size, 0xE5)});
    const size_t LoadFiles = platform.CallCount("LoadFile");
    const size_t PageFrees = platform.CallCount("FreePages");
    EFI_DEVICE_PATH_PROTOCOL *Full = ExpandUriPath(AsPath(UriOption), nullptr);
    ASSERT_NE(Full, nullptr);
    ASSERT_EQ(platform.ramDisks.Live().size(), 1u);
    EFI_HANDLE RamDisk = platform.ramDisks.Live()[0];
    EXPECT_EQ(PathBytes(Full), DefaultFileOn(RamDisk));
    // Of the memory type the OS leaves alone.
    ASSERT_EQ(platform.pool.Outstanding().size(), 2u);
    const hostfw::Allocation Pages = platform.pool.Outstanding()[0];
    EXPECT_EQ(Pages.Pages, C.Pages);
    EXPECT_EQ(Pages.Type, EfiReservedMemoryType);
    EXPECT_EQ(PathOf(RamDisk), Cat({Nodes(NicPath(Slot)),
                                    hostfw::RamDiskNode(UINT64(uintptr_t(Pages.Address)), C.Size), EndEntire()}));
    const std::vector<std::string> Sizes = platform.CallArgs("LoadFile");
    EXPECT_EQ(std::vector<std::string>(Sizes.begin() + LoadFiles, Sizes.end()),
              (std::vector<std::string>{"null", std::to_string(C.Size)}));
    // Both calls ask for a boot image, the sizing one and the filling one.
    ASSERT_EQ(platform.loadFiles.Requests(Device).size(), 2u);
    for (const auto &Request : platform.loadFiles.Requests(Device)) {
      EXPECT_EQ(Request.FilePath, UriOption);
      EXPECT_TRUE(Request.BootPolicy);
    }

    // The clean-up names the RAM disk, and gives everything back.
    EFI_DEVICE_PATH_PROTOCOL *RamDiskPath = RamDiskPathOf(Full);
    ASSERT_NE(RamDiskPath, nullptr);
    EXPECT_EQ(PathBytes(RamDiskPath), PathOf(RamDisk));
    DestroyRamDisk(RamDiskPath);
    BootServices->FreePool(RamDiskPath);
    BootServices->FreePool(Full);
    const std::vector<std::string> Frees = platform.CallArgs("FreePages");
    EXPECT_EQ(std::vector<std::string>(Frees.begin() + PageFrees, Frees.end()),
              std::vector<std::string>{std::to_string(C.Pages)});
    EXPECT_EQ(LivePages(), 0u);
    platform.handles.Uninstall(Device, EFI_LOAD_FILE_PROTOCOL_GUID);
    ++Slot;
  }
}

// Each later call asks the devices again from the first one; what the first
// device publishes again is destroyed once compared, and the path on the
// second device's RAM disk comes next.
TEST_F(LoadFileTest, UriIsOfferedOverTwoImageDevicesInTurn) {
  EFI_HANDLE First = AddImageDevice(3);
  EFI_HANDLE Second = AddImageDevice(4);
  EFI_DEVICE_PATH_PROTOCOL *One = ExpandUriPath(AsPath(UriOption), nullptr);
  ASSERT_NE(One, nullptr);
  ASSERT_EQ(platform.ramDisks.Live().size(), 1u);
  EXPECT_EQ(PathBytes(One), DefaultFileOn(platform.ramDisks.Live()[0]));
  EXPECT_TRUE(platform.loadFiles.Requests(Second).empty());

  EFI_DEVICE_PATH_PROTOCOL *Two = ExpandUriPath(AsPath(UriOption), One);
  ASSERT_NE(Two, nullptr);
  EXPECT_EQ(platform.loadFiles.Requests(First).size(), 4u);
  EXPECT_EQ(platform.loadFiles.Requests(Second).size(), 2u);
  ASSERT_EQ(platform.ramDisks.Live().size(), 1u);
  const Bytes SecondDisk = PathOf(platform.ramDisks.Live()[0]);
  EXPECT_EQ(PathBytes(Two), DefaultFileOn(platform.ramDisks.Live()[0]));
  EXPECT_EQ(Bytes(SecondDisk.begin(), SecondDisk.begin() + Nodes(NicPath(4)).size()), Nodes(NicPath(4)));
  BootServices->FreePool(One);
  EXPECT_EQ(LivePages(), 2u) << "only the second device's RAM disk holds pages";

  EXPECT_EQ(ExpandUriPath(AsPath(UriOption), Two), nullptr);
  BootServices->FreePool(Two);
  EXPECT_TRUE(platform.ramDisks.Live().empty());
  EXPECT_EQ(LivePages(), 0u);
}

TEST_F(LoadFileTest, ImageOfSizeZeroIsNotAllocated) {
  AddImageDevice(3, {{}});
  EXPECT_EQ(ExpandUriPath(AsPath(UriOption), nullptr), nullptr);
  EXPECT_EQ(platform.CallCount("AllocatePages"), 0u);
  EXPECT_EQ(platform.CallArgs("LoadFile"), std::vector<std::string>{"null"});
}

TEST_F(LoadFileTest, RamDiskWithoutTheDefaultFileStillGivesItsPath) {
  AddImageDevice(3, {DiskImage, hostfw::VolumeSpec{{{u"EFI\\other.efi", {1}}}}});
  EFI_DEVICE_PATH_PROTOCOL *Full = ExpandUriPath(AsPath(UriOption), nullptr);
  ASSERT_EQ(platform.ramDisks.Live().size(), 1u);
  const Bytes Expected = DefaultFileOn(platform.ramDisks.Live()[0]);
  EXPECT_EQ(Release(Full), Expected);
}

// Whatever goes wrong once the pages exist, they are given back: a second
// LoadFile that fails, a device that fills them but publishes no RAM disk
// (nothing could name those pages later), a RAM disk without a boot path.
TEST_F(LoadFileTest, PagesOfAnImageThatLeadsNowhereAreGivenBack) {
  struct Case {
    const char *Name;
    FileSystemImage Image;
    const char *FailingService;
  } Cases[] = {
      {"second LoadFile fails", {DiskImage}, "LoadFile"},
      {"the device cannot register its RAM disk", {DiskImage}, "RamDisk.Register"},
      {"filled but published nowhere", {DiskImage, hostfw::VolumeSpec{}, false}, nullptr},
      {"a RAM disk without a file system", {DiskImage, std::nullopt}, nullptr},
  };
  UINT8 Slot = 3;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EFI_HANDLE Device = AddImageDevice(Slot++, C.Image);
    if (C.FailingService != nullptr)
      platform.FailCall(C.FailingService, std::string(C.FailingService) == "LoadFile" ? 2 : 1, EFI_DEVICE_ERROR);
    const size_t FreesBefore = platform.CallCount("FreePages");
    EXPECT_EQ(ExpandViaLoadFile(Device, AsPath(UriOption)), nullptr);
    EXPECT_EQ(platform.CallCount("FreePages"), FreesBefore + 1);
    EXPECT_EQ(LivePages(), 0u);
    EXPECT_TRUE(platform.ramDisks.Live().empty());
    platform.calls.ClearFailures();
  }
}

TEST_F(LoadFileTest, NoPagesOrNoProtocolMeansNoImage) {
  EFI_HANDLE Device = AddImageDevice(3);
  platform.FailCall("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ExpandViaLoadFile(Device, AsPath(UriOption)), nullptr);
  EXPECT_EQ(platform.CallArgs("LoadFile"), std::vector<std::string>{"null"});
  // A device the driver may not open is not asked at all.
  platform.FailCall("OpenProtocol", 1, EFI_UNSUPPORTED);
  EXPECT_EQ(ExpandViaLoadFile(Device, AsPath(UriOption)), nullptr);
  EXPECT_EQ(platform.CallCount("LoadFile"), 1u);
}

// A device whose image changes between the two calls: the second answers a
// new size along with its refusal. The pages freed are the ones allocated.
struct GrowingImageDevice {
  EFI_LOAD_FILE_PROTOCOL Protocol{&Load};
  static inline int Calls = 0;
  static EFI_STATUS EFIAPI Load(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *BufferSize,
                                VOID *) {
    *BufferSize = ++Calls == 1 ? 5000 : 20000;
    return Calls == 1 ? EFI_WARN_FILE_SYSTEM : EFI_BUFFER_TOO_SMALL;
  }
};

TEST_F(LoadFileTest, ImageThatGrowsBetweenTheCallsFreesThePagesItGot) {
  GrowingImageDevice Device;
  GrowingImageDevice::Calls = 0;
  EFI_HANDLE Handle = platform.AddHandle(NicPath(3));
  platform.InstallProtocol(Handle, EFI_LOAD_FILE_PROTOCOL_GUID, &Device.Protocol);
  EXPECT_EQ(ExpandViaLoadFile(Handle, AsPath(UriOption)), nullptr);
  EXPECT_EQ(GrowingImageDevice::Calls, 2);
  EXPECT_EQ(platform.CallArgs("FreePages"), std::vector<std::string>{"2"});
}

// Each allocation of a first call, then of a second one (which passes over
// the first device's RAM disk and loads it again), fails in turn.
TEST_F(LoadFileTest, ExhaustedPoolLeavesNeitherPoolNorPagesBehind) {
  AddImageDevice(3);
  AddImageDevice(4);
  for (bool Resuming : {false, true}) {
    size_t KeptForARamDisk = 0;
    for (UINTN Nth = 1;; ++Nth) {
      SCOPED_TRACE(testing::Message() << (Resuming ? "second call, " : "first call, ") << Nth);
      EFI_DEVICE_PATH_PROTOCOL *Previous = Resuming ? ExpandUriPath(AsPath(UriOption), nullptr) : nullptr;
      platform.FailAllocation(Nth);
      EFI_DEVICE_PATH_PROTOCOL *Next = ExpandUriPath(AsPath(UriOption), Previous);
      const bool Hit = platform.pool.FailureHit();
      // The clean-up is not starved: an armed failure never fires this far off.
      platform.pool.FailNthAllocation(~UINTN(0));
      const std::optional<Bytes> Taken = Release(Next);
      // What the call passed over is gone already; anything else is the caller's.
      Release(Previous);
      // Once the block devices cannot be listed, whether the device made a RAM
      // disk of its pages is unknown, and they stay rather than be freed from
      // under one. Destroying it must then give back exactly those pages.
      for (EFI_HANDLE RamDisk : platform.ramDisks.Live()) {
        ++KeptForARamDisk;
        DestroyRamDisk(DevPathOfHandle(RamDisk));
      }
      EXPECT_EQ(platform.OutstandingAllocations(), 0u);
      if (!Hit) {
        EXPECT_NE(Taken, std::nullopt);
        break;
      }
    }
    // Only the listing after a duplicate load is such a case.
    EXPECT_EQ(KeptForARamDisk, Resuming ? 1u : 0u);
  }
}

// An image found on the RAM disk is read from there; one that is rejected
// leaves no RAM disk behind once the search moves on.
TEST_F(LoadFileTest, ImageSearchReadsFromTheRamDiskAndCleansUpWhatItRejects) {
  const Bytes App = hostfw::BuildPeImage({.Payload = {0xC3}});
  const Bytes Driver = hostfw::BuildPeImage({.Subsystem = hostfw::kSubsystemEfiBootServiceDriver});
  AddImageDevice(3, {DiskImage, hostfw::VolumeSpec{{{u"EFI\\BOOT\\BOOTX64.EFI", Driver}}}});
  AddImageDevice(4, {DiskImage, hostfw::VolumeSpec{{{u"EFI\\BOOT\\BOOTX64.EFI", App}}}});

  EFI_DEVICE_PATH_PROTOCOL *FullPath = nullptr;
  UINTN Size = 0;
  FILE_BUFFER Image = FindBootImage(AsPath(UriOption), &FullPath, &Size);
  ASSERT_NE(Image.Data, nullptr);
  EXPECT_EQ(Bytes(static_cast<UINT8 *>(Image.Data), static_cast<UINT8 *>(Image.Data) + Size), App);
  FileBufferFree(&Image);
  ASSERT_EQ(platform.ramDisks.Live().size(), 1u);
  EXPECT_EQ(PathBytes(FullPath), DefaultFileOn(platform.ramDisks.Live()[0]));
  Release(FullPath);
  EXPECT_EQ(LivePages(), 0u);
  EXPECT_EQ(platform.files.OpenHandles(), 0u);
}

TEST_F(LoadFileTest, OptionPathIsMatchedToADeviceDespiteChangedAddresses) {
  const Bytes Pci = hostfw::PciNode(0, 3);
  struct Case {
    const char *Name;
    Bytes Device;
    Bytes Option;
    bool Matches;
  } Cases[] = {
      {"other IPv4 contents", Path({Acpi, Pci, Mac(1), Ipv4(10)}), Path({Acpi, Pci, Mac(1), Ipv4(99)}), true},
      {"other MAC address", Path({Acpi, Pci, Mac(1), Ipv4(10)}), Path({Acpi, Pci, Mac(2), Ipv4(10)}), false},
      {"DNS before the device's IPv6", Path({Acpi, Pci, Mac(1), Dns(53), Ipv6(1)}), Path({Acpi, Pci, Mac(1), Ipv6(7)}),
       true},
      {"DNS in the option only", Path({Acpi, Pci, Mac(1), Ipv4(10), Uri("a")}),
       Path({Acpi, Pci, Mac(1), Dns(53), Ipv4(11), Uri("b")}), true},
      {"IPv6 where the device has IPv4", Path({Acpi, Pci, Mac(1), Ipv4(10)}), Path({Acpi, Pci, Mac(1), Ipv6(10)}),
       false},
      {"option goes on past the device", Path({Acpi, Pci, Mac(1), Ipv4(10)}),
       Path({Acpi, Pci, Mac(1), Ipv4(11), FileNode(u"x")}), false},
      {"option stops short of the device", Path({Acpi, Pci, Mac(1), Ipv4(10), Uri("a")}),
       Path({Acpi, Pci, Mac(1), Ipv4(11)}), false},
      {"other PCI function", Path({Acpi, Pci, Mac(1), Ipv4(10)}), Path({Acpi, hostfw::PciNode(1, 3), Mac(1), Ipv4(11)}),
       false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EFI_HANDLE Device = platform.loadFiles.AddDevice(C.Device, hostfw::BuildPeImage());
    const std::optional<Bytes> Full = Release(ExpandLoadFileShortForm(AsPath(C.Option)));
    EXPECT_EQ(Full, C.Matches ? std::optional<Bytes>(C.Device) : std::nullopt);
    if (C.Matches) {
      ASSERT_EQ(platform.loadFiles.Requests(Device).size(), 1u);
      EXPECT_EQ(platform.loadFiles.Requests(Device)[0].FilePath, C.Option) << "the whole option path is handed over";
    }
    // The next case sees its own device only.
    platform.handles.Uninstall(Device, EFI_LOAD_FILE_PROTOCOL_GUID);
  }
}

TEST_F(LoadFileTest, OptionThatIsTheDeviceGivesItAnEmptyFilePath) {
  const Bytes Pxe = Path({Acpi, hostfw::PciNode(0, 3), Mac(1)});
  EFI_HANDLE Device = platform.loadFiles.AddDevice(Pxe, hostfw::BuildPeImage());
  EXPECT_EQ(Release(ExpandLoadFileShortForm(AsPath(Pxe))), Pxe);
  ASSERT_EQ(platform.loadFiles.Requests(Device).size(), 1u);
  EXPECT_EQ(platform.loadFiles.Requests(Device)[0].FilePath, EndEntire());
}

TEST_F(LoadFileTest, RamDiskPathOfLooksForARamDiskNodeRightAfterALoadFileDevice) {
  platform.loadFiles.AddDevice(NicPath(3), {1});
  platform.files.AddVolume(Path({Acpi, hostfw::PciNode(0, 0x1F)}), {});
  const Bytes RamDisk = hostfw::RamDiskNode(0x10000, 4096);
  EFI_DEVICE_PATH_PROTOCOL *Named = RamDiskPathOf(AsPath(Cat({Nodes(NicPath(3)), RamDisk, BootFile, EndEntire()})));
  EXPECT_EQ(Release(Named), Cat({Nodes(NicPath(3)), RamDisk, EndEntire()}));
  for (const Bytes &Other :
       {Cat({Nodes(NicPath(3)), BootFile, RamDisk, EndEntire()}),
        Cat({Nodes(Path({Acpi, hostfw::PciNode(0, 0x1F)})), RamDisk, EndEntire()}), Path({RamDisk, BootFile}),
        Cat({Nodes(NicPath(3)), Node(MEDIA_DEVICE_PATH, 0x09, {}, 2)})}) {
    EXPECT_EQ(RamDiskPathOf(AsPath(Other)), nullptr);
  }
}

// A RAM Disk node is only a claim: memory is given back for a RAM disk that
// was registered under exactly that path, never for a range a path names.
TEST_F(LoadFileTest, DestroyingARamDiskThatIsNotRegisteredFreesNothing) {
  EFI_HANDLE Device = AddImageDevice(3);
  EFI_DEVICE_PATH_PROTOCOL *Full = ExpandViaLoadFile(Device, AsPath(UriOption));
  ASSERT_NE(Full, nullptr);
  const Bytes Real = PathOf(platform.ramDisks.Live()[0]);
  const Bytes Expected = DefaultFileOn(platform.ramDisks.Live()[0]);
  UINT64 Base = 0;
  for (const hostfw::Allocation &A : platform.pool.Outstanding())
    if (A.Pages != 0) Base = UINT64(uintptr_t(A.Address));

  // Without the RAM disk protocol nothing can be withdrawn, so nothing is freed.
  platform.ramDisks.Remove();
  DestroyRamDisk(AsPath(Real));
  platform.ramDisks.Install();

  const Bytes Claims[] = {
      Cat({Nodes(NicPath(3)), hostfw::RamDiskNode(0x7F000000, 4096), EndEntire()}),
      Cat({Nodes(NicPath(3)), hostfw::RamDiskNode(Base, 4096), EndEntire()}),  // right start, wrong size
      Cat({Nodes(NicPath(3)), Node(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, Bytes(12, 0)), EndEntire()}),
  };
  for (const Bytes &Claim : Claims) DestroyRamDisk(AsPath(Claim));
  DestroyRamDisk(nullptr);
  EXPECT_EQ(platform.CallCount("FreePages"), 0u);
  EXPECT_EQ(platform.CallCount("RamDisk.Unregister"), 2u) << "the short node is not even asked about";
  EXPECT_EQ(platform.ramDisks.Live().size(), 1u);
  EXPECT_EQ(Release(Full), Expected);
  EXPECT_EQ(platform.CallArgs("FreePages"), std::vector<std::string>{"2"});
}

}  // namespace
