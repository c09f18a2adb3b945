// Options that name a partition by its Hard Drive node: which partition is
// found, through the "HDDP" cache or a scan of every block device, and what
// the cache holds afterwards, whatever it held before.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/pool.h"
#include "devpath/boot_path_expansion.h"
#include "devpath/device_path.h"
#include "devpath/file_short_form.h"
#include "devpath/partition_cache.h"
#include "devpath/partition_short_form.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "uefi/guids.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;
using hostfw::Cat;
using hostfw::EndEntire;
using hostfw::FileNode;
using hostfw::InstancesOf;
using hostfw::Node;
using hostfw::Path;

const Bytes Acpi = hostfw::AcpiRootNode();

Bytes SataPort(uint8_t Port) { return Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {Port, 0, 0xFF, 0xFF, 0, 0}); }
Bytes DiskAt(uint8_t Port) { return Path({Acpi, hostfw::PciNode(0, 0x1F), SataPort(Port)}); }
Bytes Nodes(const Bytes &P) { return Bytes(P.begin(), P.end() - 4); }

class PartitionShortFormTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    platform.AttachDriver();
    DxeServices = &platform.dxe.Table;
  }
  void TearDown() override {
    EXPECT_EQ(platform.files.OpenHandles(), 0u) << "file handles left open";
    hostfw::PlatformTest::TearDown();
  }

  // A GPT disk on a SATA port with one volume on it.
  EFI_HANDLE AddPartition(uint8_t Port) {
    EFI_HANDLE Disk = platform.disks.AddGptDisk(DiskAt(Port), {.Blocks = 2048});
    return platform.disks.AddGptVolume(Disk, hostfw::VolumeSpec{{{u"EFI\\x.efi", {1}}}});
  }
  Bytes PathOf(EFI_HANDLE Handle) const {
    return hostfw::PathBytes(
        static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(platform.handles.Interface(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID)));
  }
  Bytes OptionFor(EFI_HANDLE Partition) const { return Path({platform.disks.HardDriveNodeOf(Partition), File}); }
  Bytes FileOn(const Bytes &Device) const { return Cat({Nodes(Device), File, EndEntire()}); }
  // A partition path of a disk that is not there.
  Bytes Absent(uint8_t Port) const {
    return Path({Acpi, hostfw::PciNode(0, 0x1F), SataPort(Port), hostfw::GptPartitionNode(1, 2048, 1024, Port)});
  }

  void StoreCache(const std::vector<Bytes> &Instances) { StoreCacheBytes(hostfw::MultiInstance(Instances)); }
  void StoreCacheBytes(const Bytes &Data) {
    platform.SetVariable(u"HDDP", HDDP_VARIABLE_GUID, PARTITION_CACHE_ATTRIBUTES, Data);
  }
  std::optional<std::vector<Bytes>> StoredCache() const {
    const std::optional<Bytes> Data = platform.GetVariable(u"HDDP", HDDP_VARIABLE_GUID);
    if (!Data) return std::nullopt;
    return InstancesOf(*Data);
  }

  std::optional<Bytes> Expand(const Bytes &Option) {
    EFI_DEVICE_PATH_PROTOCOL *Full = ExpandPartitionShortForm(AsPath(Option));
    if (Full == nullptr) return std::nullopt;
    const Bytes B = hostfw::PathBytes(Full);
    BootServices->FreePool(Full);
    return B;
  }
  // Connecting everything is the only recursive connect of an expansion.
  size_t RecursiveConnects() const {
    size_t Count = 0;
    for (const hostfw::ConnectCall &C : platform.controllers.Connects) Count += C.Recursive;
    return Count;
  }

  const Bytes File = FileNode(u"\\EFI\\x.efi");
};

TEST_F(PartitionShortFormTest, WithoutACacheTheScanFindsThePartitionAndStartsTheCache) {
  AddPartition(0);
  EFI_HANDLE Partition = AddPartition(1);

  EXPECT_EQ(Expand(OptionFor(Partition)), FileOn(PathOf(Partition)));

  EXPECT_EQ(StoredCache(), std::vector<Bytes>{PathOf(Partition)});
  EXPECT_EQ(platform.variables.Find(u"HDDP", HDDP_VARIABLE_GUID)->Attributes,
            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(RecursiveConnects(), platform.handles.All().size());
  EXPECT_EQ(platform.CallCount("DxeServices.Dispatch"), 1u);
}

TEST_F(PartitionShortFormTest, FirstCachedPartitionServesWithoutAScanOrAWrite) {
  EFI_HANDLE Partition = AddPartition(1);
  StoreCache({PathOf(Partition), Absent(5)});

  EXPECT_EQ(Expand(OptionFor(Partition)), FileOn(PathOf(Partition)));

  EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
  EXPECT_EQ(RecursiveConnects(), 0u);
}

// A cached partition whose controllers cannot be connected does not count,
// although its device is there: the scan decides.
TEST_F(PartitionShortFormTest, CachedPartitionThatCannotBeConnectedIsPassedOver) {
  EFI_HANDLE Partition = AddPartition(1);
  StoreCache({PathOf(Partition)});
  platform.FailCall("LocateDevicePath", 1, EFI_NOT_FOUND, hostfw::GuidText(EFI_DEVICE_PATH_PROTOCOL_GUID));

  EXPECT_EQ(Expand(OptionFor(Partition)), FileOn(PathOf(Partition)));

  EXPECT_EQ(RecursiveConnects(), platform.handles.All().size());
  EXPECT_EQ(StoredCache(), std::vector<Bytes>{PathOf(Partition)});
}

TEST_F(PartitionShortFormTest, LaterCachedPartitionMovesToTheFrontKeepingTheOthersInOrder) {
  const Bytes A = PathOf(AddPartition(1));
  const Bytes B = PathOf(AddPartition(2));
  EFI_HANDLE Partition = AddPartition(3);
  const Bytes C = PathOf(AddPartition(4));
  StoreCache({A, B, PathOf(Partition), C});

  EXPECT_EQ(Expand(OptionFor(Partition)), FileOn(PathOf(Partition)));

  EXPECT_EQ(StoredCache(), (std::vector<Bytes>{PathOf(Partition), A, B, C}));
  EXPECT_EQ(RecursiveConnects(), 0u);
}

// The disk was moved to another port: its cached path leads nowhere, the scan
// finds it, and a full cache loses its last entry to it.
TEST_F(PartitionShortFormTest, PartitionFoundByTheScanGoesFirstInAFullCache) {
  EFI_HANDLE Partition = AddPartition(2);
  const Bytes HardDrive = platform.disks.HardDriveNodeOf(Partition);
  const Bytes Moved = Path({Acpi, hostfw::PciNode(0, 0x1F), SataPort(7), HardDrive});
  std::vector<Bytes> Cache = {Moved};
  for (uint8_t Port = 0x20; Port < 0x20 + 11; ++Port) Cache.push_back(Absent(Port));
  StoreCache(Cache);

  EXPECT_EQ(Expand(OptionFor(Partition)), FileOn(PathOf(Partition)));

  std::vector<Bytes> Expected = {PathOf(Partition)};
  Expected.insert(Expected.end(), Cache.begin(), Cache.begin() + 11);
  EXPECT_EQ(StoredCache(), Expected);
  EXPECT_EQ(platform.variables.Find(u"HDDP", HDDP_VARIABLE_GUID)->Data.size(), hostfw::MultiInstance(Expected).size());
}

// Stored bytes that are no well-formed path within their own size are
// deleted; the scan then runs and a one-instance cache is written.
TEST_F(PartitionShortFormTest, MalformedCacheIsDeletedAndRebuiltByTheScan) {
  EFI_HANDLE Partition = AddPartition(1);
  const Bytes Good = hostfw::MultiInstance({PathOf(Partition), Absent(5)});
  struct Case {
    const char *Name;
    Bytes Stored;
  } Cases[] = {
      {"shorter than a node", {0x7F, 0xFF, 0x04}},
      {"a node longer than the bytes stored", Cat({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 1}, 200), EndEntire()})},
      {"the End Entire node cut off", Bytes(Good.begin(), Good.end() - 2)},
      {"no end node at all", Nodes(PathOf(Partition))},
      {"a node shorter than its header", Cat({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {}, 2), EndEntire()})},
      {"a file name without terminator", Cat({Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0, 'b', 0}), EndEntire()})},
      {"an End Entire node of 8 bytes", {0x7F, 0xFF, 0x08, 0x00, 0, 0, 0, 0}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    StoreCacheBytes(C.Stored);
    const size_t Writes = platform.CallCount("SetVariable");
    const size_t Connects = RecursiveConnects();

    EXPECT_EQ(Expand(OptionFor(Partition)), FileOn(PathOf(Partition)));

    EXPECT_EQ(platform.CallCount("SetVariable"), Writes + 2);  // deleted, then written
    EXPECT_GT(RecursiveConnects(), Connects);
    EXPECT_EQ(StoredCache(), std::vector<Bytes>{PathOf(Partition)});
  }

  // Nothing found: the malformed value stays deleted.
  StoreCacheBytes(Cases[1].Stored);
  EXPECT_EQ(Expand(Path({hostfw::GptPartitionNode(9, 1, 1, 0x77), File})), std::nullopt);
  EXPECT_FALSE(platform.variables.Exists(u"HDDP", HDDP_VARIABLE_GUID));
}

// A firmware that hands over a variable's bytes and calls them zero bytes
// long: 0 must not stand for "no bound" when the stored path is checked.
Bytes ZeroSizeData;
EFI_STATUS EFIAPI ZeroSizeGetVariable(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *DataSize, VOID *Data) {
  if (Data == nullptr) {
    *DataSize = ZeroSizeData.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::copy(ZeroSizeData.begin(), ZeroSizeData.end(), static_cast<UINT8 *>(Data));
  *DataSize = 0;
  return EFI_SUCCESS;
}

TEST_F(PartitionShortFormTest, CacheOfZeroBytesIsDeleted) {
  EFI_HANDLE Partition = AddPartition(1);
  ZeroSizeData = hostfw::MultiInstance({PathOf(Partition)});
  platform.RuntimeServices()->GetVariable = ZeroSizeGetVariable;

  EXPECT_EQ(Expand(OptionFor(Partition)), FileOn(PathOf(Partition)));
  EXPECT_EQ(platform.CallArgs("SetVariable"), (std::vector<std::string>{"HDDP", "HDDP"}));  // deleted, then written
  EXPECT_GT(RecursiveConnects(), 0u);
}

TEST_F(PartitionShortFormTest, FailingVariableServicesDoNotStopTheExpansion) {
  EFI_HANDLE Partition = AddPartition(1);
  StoreCache({Absent(5), PathOf(Partition)});
  platform.variables.FailWrites(u"HDDP", HDDP_VARIABLE_GUID, EFI_WRITE_PROTECTED);
  EXPECT_EQ(Expand(OptionFor(Partition)), FileOn(PathOf(Partition)));
  EXPECT_EQ(StoredCache(), (std::vector<Bytes>{Absent(5), PathOf(Partition)}));

  // An unreadable cache is not deleted: the scan's result is written over it.
  platform.variables.ClearFaults();
  platform.variables.FailReads(u"HDDP", HDDP_VARIABLE_GUID, EFI_DEVICE_ERROR);
  const size_t Writes = platform.CallCount("SetVariable");
  EXPECT_EQ(Expand(OptionFor(Partition)), FileOn(PathOf(Partition)));
  EXPECT_EQ(platform.CallCount("SetVariable"), Writes + 1);
  EXPECT_EQ(StoredCache(), std::vector<Bytes>{PathOf(Partition)});
}

TEST_F(PartitionShortFormTest, EqualPartitionFieldsMeanTheFirstFoundWhereverItStarts) {
  const Bytes Signature(16, 0xA5);
  auto AddAt = [&](uint8_t Port, uint64_t Start) {
    const Bytes HardDrive =
        hostfw::HardDriveNode(1, Start, 1024, Signature, MBR_TYPE_EFI_PARTITION_TABLE_HEADER, SIGNATURE_TYPE_GUID);
    EFI_HANDLE H = platform.disks.AddDisk(Path({Acpi, hostfw::PciNode(0, 0x1F), SataPort(Port), HardDrive}), {});
    platform.files.InstallVolume(H, {});
    return H;
  };
  EFI_HANDLE First = AddAt(1, 4096);
  AddAt(2, 2048);
  const Bytes Option = Path(
      {hostfw::HardDriveNode(1, 99, 7, Signature, MBR_TYPE_EFI_PARTITION_TABLE_HEADER, SIGNATURE_TYPE_GUID), File});

  EXPECT_EQ(Expand(Option), FileOn(PathOf(First)));
}

TEST_F(PartitionShortFormTest, HardDriveNodeAloneBootsThePartitionsDefaultFile) {
  EFI_HANDLE Partition = AddPartition(1);
  EXPECT_EQ(Expand(Path({platform.disks.HardDriveNodeOf(Partition)})),
            Cat({Nodes(PathOf(Partition)), FileNode(DEFAULT_BOOT_FILE), EndEntire()}));
}

TEST_F(PartitionShortFormTest, IteratorOffersOneFullPath) {
  EFI_HANDLE Partition = AddPartition(1);
  const Bytes Option = OptionFor(Partition);
  EFI_DEVICE_PATH_PROTOCOL *First = NextFullBootPath(AsPath(Option), nullptr);
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(hostfw::PathBytes(First), FileOn(PathOf(Partition)));
  EXPECT_EQ(NextFullBootPath(AsPath(Option), First), nullptr);
  BootServices->FreePool(First);
}

// A device whose own path begins with the Hard Drive node would be a short
// form again, expanded through this very search.
TEST_F(PartitionShortFormTest, PartitionPathThatIsItselfAShortFormIsNotExpandedAgain) {
  const Bytes HardDrive = hostfw::GptPartitionNode(1, 2048, 1024, 0x31);
  EFI_HANDLE Odd = platform.disks.AddDisk(Path({HardDrive}), {});
  platform.files.InstallVolume(Odd, {});

  EXPECT_EQ(Expand(Path({HardDrive, File})), std::nullopt);
  EXPECT_FALSE(platform.variables.Exists(u"HDDP", HDDP_VARIABLE_GUID));
}

TEST_F(PartitionShortFormTest, MalformedOptionFindsNothing) {
  EFI_HANDLE Partition = AddPartition(1);
  Bytes ShortNode = platform.disks.HardDriveNodeOf(Partition);
  ShortNode.resize(24);
  ShortNode[2] = 24;
  for (const Bytes &Option : {Path({ShortNode, File}), Path({File}),
                              Cat({platform.disks.HardDriveNodeOf(Partition), Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {}, 3)})}) {
    EXPECT_EQ(Expand(Option), std::nullopt);
  }
  EXPECT_EQ(platform.CallCount("GetVariable"), 0u);
}

// Each allocation of an expansion fails in turn: whatever it returns, it
// leaves no pool block behind, and the cache is either as it was or has the
// partition first.
TEST_F(PartitionShortFormTest, ExhaustedPoolLeavesNothingBehind) {
  EFI_HANDLE Partition = AddPartition(1);
  const std::optional<std::vector<Bytes>> Initials[] = {std::nullopt,
                                                         std::vector<Bytes>{Absent(5), PathOf(Partition)}};
  for (const std::optional<std::vector<Bytes>> &Initial : Initials) {
    for (UINTN Nth = 1;; ++Nth) {
      SCOPED_TRACE(Nth);
      if (Initial)
        StoreCache(*Initial);
      else
        platform.variables.Erase(u"HDDP", HDDP_VARIABLE_GUID);
      platform.FailAllocation(Nth);
      const std::optional<Bytes> Full = Expand(OptionFor(Partition));
      const bool Hit = platform.pool.FailureHit();
      EXPECT_EQ(platform.OutstandingAllocations(), 0u);
      const std::optional<std::vector<Bytes>> Stored = StoredCache();
      if (Stored != Initial) {
        ASSERT_TRUE(Stored.has_value());
        EXPECT_EQ(Stored->front(), PathOf(Partition));
      }
      if (!Hit) {
        EXPECT_EQ(Full, FileOn(PathOf(Partition)));
        break;
      }
    }
  }
}

class PathHasPartitionTest : public hostfw::PlatformTest {};

TEST_F(PathHasPartitionTest, TheFourFieldsDecide) {
  const Bytes Signature = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto Hd = [&](uint32_t Number, uint64_t Start, const Bytes &Sig, uint8_t MbrType, uint8_t SigType) {
    return hostfw::HardDriveNode(Number, Start, 4096, Sig, MbrType, SigType);
  };
  const Bytes Base = Hd(1, 2048, Signature, MBR_TYPE_EFI_PARTITION_TABLE_HEADER, SIGNATURE_TYPE_GUID);
  const Bytes Disk = Path({Acpi, hostfw::PciNode(0, 0x1F), SataPort(0)});
  const Bytes Partition = Cat({Nodes(Disk), Base, EndEntire()});
  Bytes OtherSignature = Signature;
  OtherSignature[15] ^= 1;

  struct Case {
    const char *Name;
    Bytes Path;
    Bytes HdNode;
    bool Expected;
  } Cases[] = {
      {"the same node", Partition, Base, true},
      {"another start and size", Partition,
       hostfw::HardDriveNode(1, 7, 9, Signature, MBR_TYPE_EFI_PARTITION_TABLE_HEADER, SIGNATURE_TYPE_GUID), true},
      {"another partition number", Partition, Hd(2, 2048, Signature, MBR_TYPE_EFI_PARTITION_TABLE_HEADER, SIGNATURE_TYPE_GUID), false},
      {"another signature", Partition, Hd(1, 2048, OtherSignature, MBR_TYPE_EFI_PARTITION_TABLE_HEADER, SIGNATURE_TYPE_GUID), false},
      {"another MBR type", Partition, Hd(1, 2048, Signature, MBR_TYPE_PCAT, SIGNATURE_TYPE_GUID), false},
      {"another signature type", Partition, Hd(1, 2048, Signature, MBR_TYPE_EFI_PARTITION_TABLE_HEADER, SIGNATURE_TYPE_MBR), false},
      {"a later Hard Drive node", Cat({Nodes(Disk), Hd(3, 1, OtherSignature, 2, 2), Base, EndEntire()}), Base, true},
      {"no Hard Drive node", Disk, Base, false},
      {"after End Entire", Cat({Disk, Base, EndEntire()}), Base, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(PathHasPartition(AsPath(C.Path), AsPath(C.HdNode)), C.Expected);
  }
  EXPECT_FALSE(PathHasPartition(nullptr, AsPath(Base)));
  EXPECT_FALSE(PathHasPartition(AsPath(Partition), nullptr));
}

// A Hard Drive node whose Length leaves out the fields compared: whatever
// follows it in memory, even the very bytes that would match, is not read as
// its fields.
TEST_F(PathHasPartitionTest, NodesTooShortForTheFieldsNeverMatch) {
  // The signature starts like a hardware node covering the node's last 18
  // bytes, so the path stays well formed when the node is cut to 24 bytes.
  const Bytes Signature = {HARDWARE_DEVICE_PATH, 0x04, 18, 0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes Full = hostfw::HardDriveNode(1, 2048, 4096, Signature, 0x02, 0x02);
  Bytes Cut = Full;
  Cut[2] = 24;
  const Bytes Disk = Path({Acpi, hostfw::PciNode(0, 0x1F)});

  ASSERT_NE(DevPathSize(AsPath(Cat({Nodes(Disk), Cut, EndEntire()}))), 0u);
  EXPECT_FALSE(PathHasPartition(AsPath(Cat({Nodes(Disk), Cut, EndEntire()})), AsPath(Full)));
  EXPECT_FALSE(PathHasPartition(AsPath(Cat({Nodes(Disk), Full, EndEntire()})), AsPath(Cut)));
  EXPECT_TRUE(PathHasPartition(AsPath(Cat({Nodes(Disk), Full, EndEntire()})), AsPath(Full)));
}

}  // namespace
