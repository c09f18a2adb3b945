// Turning option paths into full paths: which expansion each shape of path
// gets, the resume rule, connecting everything, and firmware files.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/pool.h"
#include "devpath/boot_path_expansion.h"
#include "devpath/connect_controllers.h"
#include "devpath/device_path.h"
#include "devpath/expansion_support.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "uefi/protocols/firmware_volume2.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/protocols/usb_io.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;
using hostfw::Cat;
using hostfw::EndEntire;
using hostfw::FileNode;
using hostfw::Node;
using hostfw::Path;
using hostfw::PathBytes;

// These constants are bare nodes without an end node. Path() closes a list of them with one, while
// Cat() only joins bytes, so callers of Cat() add EndEntire() themselves.
const Bytes Acpi = hostfw::AcpiRootNode();
const Bytes Sata = Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {0, 0, 0xFF, 0xFF, 0, 0});
// 33 payload bytes: a 32-byte address field followed by one interface type byte.
const Bytes Mac = Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Bytes(33, 0x22));
const Bytes Uri = Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, {'h', 't', 't', 'p', ':', '/', '/', 'x'});
// Any vendor, product and class.
const Bytes UsbClass = Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
// Multi-byte fields are little-endian: interface 0, vendor 0x0781, product 0x5550, then the serial
// number as UTF-16 text, here the single character A.
const Bytes UsbWwid = Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, {0, 0, 0x81, 0x07, 0x50, 0x55, 'A', 0});
// Memory type 11, start address 0, end address 0xFFFF. The six zero bytes after the two 0xFF fill
// up the 64-bit end address.
const Bytes MemMap = Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Cat({{11, 0, 0, 0}, Bytes(8, 0), {0xFF, 0xFF}, Bytes(6, 0)}));
// Start address 0x0100000000000000, since the 1 is the top byte. No test registers a firmware
// volume at this range, so an option that begins with it never names an existing volume directly.
const Bytes OtherMemMap = Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Cat({{11, 0, 0, 0}, Bytes(7, 0), {1}, Bytes(8, 0x7F)}));

// The 16 GUID bytes count up from Seed: 0x30 gives 0x30 to 0x3F. Equal seeds therefore give
// byte-identical nodes, which lets tests compare whole paths.
Bytes FirmwareFileNode(UINT8 Seed) {
  Bytes Guid;
  for (int i = 0; i < 16; ++i) Guid.push_back(UINT8(Seed + i));
  return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Guid);
}

// Adds to the simulated platform a DXE services table and a loop that drives NextFullBootPath the
// way a caller does, so tests can compare the complete list of results.
class BootPathTest : public hostfw::PlatformTest {
 protected:
  // Runs before each test, so a test may clear the global DxeServices without affecting the next
  // one.
  void SetUp() override {
    platform.AttachDriver();
    DxeServices = &platform.dxe.Table;
  }

  // Every full path NextFullBootPath offers, freeing each as the image
  // search does; stops after a few in case an iteration never ends.
  std::vector<Bytes> FullPaths(const Bytes &Option) {
    std::vector<Bytes> Out;
    EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
    for (int i = 0; i < 8; ++i) {
      EFI_DEVICE_PATH_PROTOCOL *Next = NextFullBootPath(AsPath(Option), Previous);
      // Previous must stay allocated until the call has returned, because the call uses it to find
      // its place. Freeing comes before the null check so that the last path is released too when
      // the iteration ends.
      if (Previous != nullptr) BootServices->FreePool(Previous);
      if (Next == nullptr) break;
      // The result goes to FreePool in the next round, so it must be a buffer of its own and never
      // the option's bytes, which belong to a vector.
      EXPECT_NE(static_cast<const void *>(Next), static_cast<const void *>(Option.data()));
      Out.push_back(PathBytes(Next));
      Previous = Next;
    }
    return Out;
  }

  const Bytes DiskPath = Path({Acpi, hostfw::PciNode(0, 0x1F), Sata});
  const Bytes FvPath = Path({MemMap});
};

TEST_F(BootPathTest, EachShapeOfPathGetsItsExpansion) {
  EFI_HANDLE Disk = platform.disks.AddGptDisk(DiskPath);
  EFI_HANDLE Volume = platform.disks.AddGptVolume(Disk);
  const Bytes VolumePath = PathBytes(DevPathOfHandle(Volume));
  // The last 4 bytes are the end node. Dropping them leaves a prefix to which more nodes can be
  // appended.
  const Bytes VolumeNodes(VolumePath.begin(), VolumePath.end() - 4);
  const Bytes DiskNodes(DiskPath.begin(), DiskPath.end() - 4);
  platform.firmwareVolumes.AddVolume(FvPath, {});
  // A USB stick already enumerated under the second PCI function.
  const Bytes UsbPort = Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 0});
  EFI_HANDLE Usb = platform.AddHandle(Path({Acpi, hostfw::PciNode(0, 0x14), UsbPort}));
  // The interface pointer is just a non-null address, not a real USB I/O structure. The case holds
  // only while classification looks for the protocol and does not call through it.
  platform.InstallProtocol(Usb, EFI_USB_IO_PROTOCOL_GUID, &platform);
  const Bytes File = FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI");
  const Bytes HardDrive = platform.disks.HardDriveNodeOf(Volume);

  // Several rows differ in one node to pin down a boundary. Memory Mapped + Firmware File is a
  // firmware file even when no such volume exists, but one more node after it makes it a load file
  // path. A USB Class node counts as USB behind a bare PCI prefix, yet not behind a path that
  // already names a USB device.
  struct Case {
    const char *Name;
    Bytes Option;
    BOOT_PATH_KIND Kind;
    // Byte offset of the expected node from the start of Option. For the WWID row it is the ACPI
    // node's size plus 6, the size of a PCI node: 4 header bytes, function and device.
    int UsbNodeOffset;  // -1: none expected
  } Cases[] = {
      {"exactly a volume", VolumePath, BOOT_PATH_WHOLE_DEVICE, -1},
      {"exactly a disk", DiskPath, BOOT_PATH_WHOLE_DEVICE, -1},
      {"a volume and a file on it", Cat({VolumeNodes, File, EndEntire()}), BOOT_PATH_VOLUME_FILE, -1},
      {"a disk and a file: no volume starts it", Cat({DiskNodes, File, EndEntire()}), BOOT_PATH_LOAD_FILE, -1},
      {"Hard Drive first", Path({HardDrive, File}), BOOT_PATH_PARTITION, -1},
      {"File Path first", Path({File}), BOOT_PATH_FILE_NAME, -1},
      {"URI first", Path({Uri}), BOOT_PATH_URI, -1},
      {"USB Class first", Path({UsbClass, File}), BOOT_PATH_USB, 0},
      {"USB WWID behind PCI", Path({Acpi, hostfw::PciNode(0, 0x14), UsbWwid, File}), BOOT_PATH_USB,
       int(Acpi.size() + 6)},
      {"USB Class under a USB device on the path", Path({Acpi, hostfw::PciNode(0, 0x14), UsbPort, UsbClass}),
       BOOT_PATH_LOAD_FILE, -1},
      {"a firmware volume and a file", Path({MemMap, FirmwareFileNode(0x30)}), BOOT_PATH_FIRMWARE_FILE, -1},
      {"Memory Mapped + Firmware File, no such volume", Path({OtherMemMap, FirmwareFileNode(0x30)}),
       BOOT_PATH_FIRMWARE_FILE, -1},
      {"Memory Mapped + Firmware File + more", Path({OtherMemMap, FirmwareFileNode(0x30), File}),
       BOOT_PATH_LOAD_FILE, -1},
      {"a network device", Path({Acpi, hostfw::PciNode(0, 3), Mac}), BOOT_PATH_LOAD_FILE, -1},
      {"a node shorter than its header", Cat({Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {}, 2), EndEntire()}),
       BOOT_PATH_MALFORMED, -1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Fresh for each case, so a pointer found by an earlier row can't satisfy or spoil a later
    // one.
    const EFI_DEVICE_PATH_PROTOCOL *UsbNode = nullptr;
    EXPECT_EQ(ClassifyBootPath(AsPath(C.Option), &UsbNode), C.Kind);
    if (C.UsbNodeOffset < 0) {
      EXPECT_EQ(UsbNode, nullptr);
    } else {
      EXPECT_EQ(reinterpret_cast<const UINT8 *>(UsbNode), C.Option.data() + C.UsbNodeOffset);
    }
  }
}

TEST_F(BootPathTest, MalformedOptionPathIsNotWalked) {
  // A length of 0 would keep a walker on the same node forever, so the path has to be rejected
  // before anything steps through it.
  const Bytes Bad = Cat({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {}, 0), EndEntire()});
  EXPECT_EQ(NextFullBootPath(AsPath(Bad), nullptr), nullptr);
  EXPECT_EQ(platform.CallCount("LocateDevicePath"), 0u);
}

TEST_F(BootPathTest, PathOnAVolumeIsOfferedOnceAsACopy) {
  EFI_HANDLE Volume = platform.files.AddVolume(DiskPath, {});
  ASSERT_NE(Volume, nullptr);
  const Bytes Option = Cat({Bytes(DiskPath.begin(), DiskPath.end() - 4), FileNode(u"\\a.efi"), EndEntire()});
  // The first call returns a copy of the option. The second gets that copy as Previous, recognises
  // its only candidate and returns null, which leaves one entry.
  EXPECT_EQ(FullPaths(Option), std::vector<Bytes>{Option});
}

TEST_F(BootPathTest, FirmwareVolumePathIsOfferedOnceAsACopy) {
  platform.firmwareVolumes.AddVolume(FvPath, {});
  const Bytes Option = Path({MemMap, FirmwareFileNode(0x30)});
  // A volume is registered at MemMap's range, so the path stays as it is instead of being moved to
  // another volume.
  EXPECT_EQ(FullPaths(Option), std::vector<Bytes>{Option});
}

// The file is looked for on this driver's own volume first, whatever the
// handle order, then on every other volume.
TEST_F(BootPathTest, FirmwareFileIsPlacedOnTheDriversOwnVolumeFirst) {
  const Bytes FvA = Path({Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Cat({{11, 0, 0, 0}, Bytes(8, 0xA0), Bytes(8, 0xA1)}))});
  const Bytes FvB = Path({Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Cat({{11, 0, 0, 0}, Bytes(8, 0xB0), Bytes(8, 0xB1)}))});
  platform.firmwareVolumes.AddVolume(FvA, {});
  // Added second on purpose: a search in plain handle order would give FvA.
  EFI_HANDLE Own = platform.firmwareVolumes.AddVolume(FvB, {});
  EFI_LOADED_IMAGE_PROTOCOL Image{};
  // The loaded image's device handle is what tells the search which volume the driver came from.
  Image.DeviceHandle = Own;
  platform.InstallProtocol(platform.ImageHandle(), EFI_LOADED_IMAGE_PROTOCOL_GUID, &Image);

  const Bytes File = FirmwareFileNode(0x30);
  const Bytes Option = Path({OtherMemMap, File});
  // The option's Memory Mapped node is replaced by the volume's path and the file node is kept.
  // FvA is not offered afterwards: one placement ends the iteration.
  EXPECT_EQ(FullPaths(Option), std::vector<Bytes>{Cat({Bytes(FvB.begin(), FvB.end() - 4), File, EndEntire()})});
}

TEST_F(BootPathTest, FirmwareFileFallsBackToOtherVolumesInHandleOrder) {
  const Bytes FvA = Path({Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Cat({{11, 0, 0, 0}, Bytes(8, 0xA0), Bytes(8, 0xA1)}))});
  const Bytes FvB = Path({Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Cat({{11, 0, 0, 0}, Bytes(8, 0xB0), Bytes(8, 0xB1)}))});
  platform.firmwareVolumes.AddVolume(FvA, {});
  platform.firmwareVolumes.AddVolume(FvB, {});
  // The driver came from a device that is no firmware volume, and whose path
  // looks like one: trying it must not start the search over.
  EFI_HANDLE Own = platform.AddHandle(Path({MemMap}));
  EFI_LOADED_IMAGE_PROTOCOL Image{};
  Image.DeviceHandle = Own;
  platform.InstallProtocol(platform.ImageHandle(), EFI_LOADED_IMAGE_PROTOCOL_GUID, &Image);

  const Bytes File = FirmwareFileNode(0x30);
  EXPECT_EQ(FullPaths(Path({OtherMemMap, File})),
            std::vector<Bytes>{Cat({Bytes(FvA.begin(), FvA.end() - 4), File, EndEntire()})});
}

TEST_F(BootPathTest, FirmwareFileWithoutAnyVolumeHasNoFullPath) {
  EXPECT_TRUE(FullPaths(Path({OtherMemMap, FirmwareFileNode(0x30)})).empty());
  // Not a Firmware File after the Memory Mapped node: nothing to place.
  platform.firmwareVolumes.AddVolume(FvPath, {});
  // A volume is present now, so the null result comes from the node type and not from an empty
  // search.
  EXPECT_EQ(ExpandFirmwareFilePath(AsPath(Path({OtherMemMap, FileNode(u"x")}))), nullptr);
}

TEST_F(BootPathTest, FirmwareFileSearchLeavesNothingAllocatedWhenPoolRunsOut) {
  platform.firmwareVolumes.AddVolume(Path({Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Cat({{11, 0, 0, 0}, Bytes(16, 1)}))}), {});
  const Bytes Option = Path({OtherMemMap, FirmwareFileNode(0x30)});
  // Fails the first allocation, then the second, and so on, until a run finishes without reaching
  // the failing one. If the search allocates three times, rounds 1 to 3 hit the failure and round
  // 4 must succeed and end the loop.
  for (UINTN Nth = 1;; ++Nth) {
    SCOPED_TRACE(Nth);
    platform.FailAllocation(Nth);
    EFI_DEVICE_PATH_PROTOCOL *Full = ExpandFirmwareFilePath(AsPath(Option));
    const bool Hit = platform.pool.FailureHit();
    // A path may come back even when an allocation failed. It is freed either way, so that the
    // count below shows only leaks.
    if (Full != nullptr) BootServices->FreePool(Full);
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
    if (!Hit) {
      EXPECT_NE(Full, nullptr);
      break;
    }
  }
}

// Candidates A, B, C in this order; which one a call with `Previous` takes.
class ResumeRuleTest : public BootPathTest {
 protected:
  // Returns the index of the first candidate taken, or nullopt if none is. One cursor sees all
  // candidates in order, since it has to remember whether the match with Previous has gone by.
  std::optional<size_t> Taken(const std::vector<Bytes> &Candidates, const EFI_DEVICE_PATH_PROTOCOL *Previous) {
    RESUME_CURSOR Cursor(Previous);
    std::optional<size_t> Result;
    for (size_t i = 0; i < Candidates.size(); ++i) {
      EFI_DEVICE_PATH_PROTOCOL *Candidate = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
          PoolAllocCopy(Candidates[i].size(), Candidates[i].data()));
      const bool Takes = Cursor.Takes(Candidate);
      // The candidate is gone before the next Takes call, so the cursor can't rely on keeping a
      // pointer to it.
      BootServices->FreePool(Candidate);
      if (Takes) {
        Result = i;
        break;
      }
    }
    return Result;
  }
  const Bytes A = Path({FileNode(u"a")});
  const Bytes B = Path({FileNode(u"bb")});
  const Bytes C = Path({FileNode(u"ccc")});
};

TEST_F(ResumeRuleTest, TakesTheCandidateAfterTheOneEqualToPrevious) {
  const std::vector<Bytes> ABC = {A, B, C};
  EXPECT_EQ(Taken(ABC, nullptr), 0u);
  // A equals Previous and is passed over, then B is taken at index 1. With C as Previous nothing
  // follows the match, and with an unknown path no match ever comes, so both give nullopt.
  EXPECT_EQ(Taken(ABC, AsPath(A)), 1u);  // equal bytes, not the same buffer
  EXPECT_EQ(Taken(ABC, AsPath(B)), 2u);
  EXPECT_EQ(Taken(ABC, AsPath(C)), std::nullopt);
  EXPECT_EQ(Taken(ABC, AsPath(Path({FileNode(u"zz")}))), std::nullopt);
}

TEST_F(ResumeRuleTest, EqualityIsOverTheWholePath) {
  // A previous path that starts like the candidate, or that the candidate
  // starts like, is another path.
  const Bytes Longer = Path({FileNode(u"a"), FileNode(u"b")});
  // If a shared first node counted as equality, B would be taken and the result would be 1.
  EXPECT_EQ(Taken({Longer, B}, AsPath(A)), std::nullopt);
  EXPECT_EQ(Taken({A, B}, AsPath(Longer)), std::nullopt);
}

TEST_F(ResumeRuleTest, NullCandidatesAreSkippedAndMalformedOnesCountAsEqual) {
  RESUME_CURSOR First(nullptr);
  // The null candidate must not use up the cursor's first take, which the next line still expects.
  EXPECT_FALSE(First.Takes(nullptr));
  EXPECT_TRUE(First.Takes(AsPath(A)));

  // The file name is one UTF-16 character without its terminating null.
  const Bytes Malformed = Cat({Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'x', 0}), EndEntire()});
  // Neither candidate equals C, so B is reached only because the malformed path counts as the
  // match.
  EXPECT_EQ(Taken({Malformed, B}, AsPath(C)), 1u);
}

// What an expander offering Candidates, in this order on every call, hands a
// search that resumes after each path it gets (at most 10 calls).
std::vector<Bytes> OfferedInTurn(const std::vector<Bytes> &Candidates) {
  std::vector<Bytes> Offered;
  std::optional<Bytes> Previous;
  for (int Call = 0; Call < 10; ++Call) {
    RESUME_CURSOR Cursor(Previous ? AsPath(*Previous) : nullptr);
    std::optional<Bytes> Taken;
    for (const Bytes &C : Candidates) {
      auto *Candidate = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(C.size(), C.data()));
      if (Cursor.Takes(Candidate)) {
        Taken = C;
        BootServices->FreePool(Candidate);
        break;
      }
      Cursor.Pass(Candidate);
    }
    if (!Taken) break;
    Offered.push_back(*Taken);
    Previous = Taken;
  }
  return Offered;
}

TEST_F(ResumeRuleTest, APathNamedTwiceIsOfferedOnceAndTheIterationEnds) {
  struct Case {
    const char *Name;
    std::vector<Bytes> Candidates;
    std::vector<Bytes> Offered;
  } Cases[] = {
      {"distinct", {A, B, C}, {A, B, C}},
      {"twice in a row", {A, A, B}, {A, B}},
      {"last twice", {A, B, B}, {A, B}},
      {"again after another", {A, B, A, C}, {A, B, C}},
      {"all the same", {A, A, A}, {A}},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    EXPECT_EQ(OfferedInTurn(K.Candidates), K.Offered);
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
  }
}

TEST_F(ResumeRuleTest, WithoutPoolToKeepAPassedPathNothingMoreIsTaken) {
  RESUME_CURSOR Cursor(AsPath(A));
  EXPECT_FALSE(Cursor.Takes(AsPath(A)));
  platform.FailAllocation(2);  // the copy below, then the cursor's record
  auto *Passed = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(A.size(), A.data()));
  Cursor.Pass(Passed);
  EXPECT_TRUE(platform.pool.FailureHit());
  EXPECT_FALSE(Cursor.Takes(AsPath(B)));
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

TEST_F(BootPathTest, ConnectAllControllersConnectsEachHandleOnceThenDispatchesOnce) {
  EFI_HANDLE First = platform.AddHandle(Path({Acpi}));
  EFI_HANDLE Second = platform.AddHandle(DiskPath);
  // A bus driver that makes a child appear while it is connected: the pass
  // covers the handles that existed when it began.
  platform.controllers.OnConnect(First, [&](const hostfw::ConnectCall &) {
    platform.AddHandle(Path({Acpi, hostfw::PciNode(0, 1)}));
    return EFI_SUCCESS;
  });
  platform.dxe.SetDispatchResult(EFI_SUCCESS);
  // Taken before the pass, so it lacks the child that the callback adds.
  const std::vector<EFI_HANDLE> Before = platform.handles.All();

  ConnectAllControllers();

  std::vector<EFI_HANDLE> Connected;
  for (const hostfw::ConnectCall &C : platform.controllers.Connects) {
    Connected.push_back(C.Controller);
    EXPECT_TRUE(C.RemainingNull);
    EXPECT_TRUE(C.Recursive);
  }
  // Compares order as well as content, so a skipped, repeated or newly created handle would show.
  EXPECT_EQ(Connected, Before);
  // Exactly one more handle shows that the callback ran once.
  EXPECT_EQ(platform.handles.All().size(), Before.size() + 1);
  EXPECT_EQ(platform.CallCount("DxeServices.Dispatch"), 1u);
  const std::vector<std::string> Sequence = platform.calls.Sequence();
  std::vector<std::string> Relevant;
  for (const std::string &S : Sequence)
    if (S == "ConnectController" || S == "DxeServices.Dispatch") Relevant.push_back(S);
  ASSERT_FALSE(Relevant.empty());
  // Together with the count of one above, a dispatch in last place means that every connect came
  // before it.
  EXPECT_EQ(Relevant.back(), "DxeServices.Dispatch");
}

TEST_F(BootPathTest, ConnectAllControllersStillDispatchesWithoutHandles) {
  platform.FailCall("LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES);
  ConnectAllControllers();
  EXPECT_EQ(platform.CallCount("ConnectController"), 0u);
  EXPECT_EQ(platform.CallCount("DxeServices.Dispatch"), 1u);

  // No DXE services table found at start-up: the connect pass alone.
  DxeServices = nullptr;
  ConnectAllControllers();
  // Call counts add up over both passes. The first made no connects, so this equals one per
  // handle, and the single dispatch checked next is still the one from the first pass.
  EXPECT_EQ(platform.CallCount("ConnectController"), platform.handles.All().size());
  EXPECT_EQ(platform.CallCount("DxeServices.Dispatch"), 1u);
}

}  // namespace
