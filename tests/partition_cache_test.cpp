// The in-memory partition cache: putting a partition first, the cap of twelve,
// which old instances a new one pushes out, and what a lack of pool leaves.
#include <gtest/gtest.h>

#include "core/pool.h"
#include "devpath/device_path.h"
#include "devpath/partition_cache.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;
using hostfw::InstancesOf;
using hostfw::MultiInstance;
using hostfw::Path;

// The path of partition 1 on the disk behind PCI device `Device`.
Bytes Partition(uint8_t Device) {
  return Path({hostfw::AcpiRootNode(), hostfw::PciNode(0, Device), hostfw::GptPartitionNode(1, 2048, 4096, Device)});
}

std::vector<Bytes> Partitions(uint8_t First, uint8_t Count) {
  std::vector<Bytes> Out;
  for (uint8_t i = 0; i < Count; ++i) Out.push_back(Partition(uint8_t(First + i)));
  return Out;
}

class PartitionCacheTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }
  void TearDown() override {
    PoolFree(Cache);
    hostfw::PlatformTest::TearDown();
  }

  // Makes the in-memory cache a pool copy of these instances.
  void Hold(const std::vector<Bytes> &Instances) {
    PoolFree(Cache);
    const Bytes B = MultiInstance(Instances);
    Cache = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(B.size(), B.data()));
  }
  std::vector<Bytes> Held() const { return InstancesOf(hostfw::PathBytes(Cache)); }
  EFI_STATUS Update(const Bytes &PartitionPath) { return UpdatePartitionCache(&Cache, AsPath(PartitionPath)); }

  EFI_DEVICE_PATH_PROTOCOL *Cache = nullptr;
};

TEST_F(PartitionCacheTest, FirstPartitionStartsTheCache) {
  ASSERT_EQ(Update(Partition(1)), EFI_SUCCESS);
  EXPECT_EQ(Held(), std::vector<Bytes>{Partition(1)});
}

TEST_F(PartitionCacheTest, NewPartitionGoesFirstAndTheTwelfthOldOneFallsOff) {
  Hold(Partitions(1, 12));
  const EFI_DEVICE_PATH_PROTOCOL *Old = Cache;

  ASSERT_EQ(Update(Partition(0x40)), EFI_SUCCESS);

  std::vector<Bytes> Expected = {Partition(0x40)};
  for (const Bytes &P : Partitions(1, 11)) Expected.push_back(P);
  EXPECT_EQ(Held(), Expected);
  EXPECT_EQ(DevPathSize(Cache), MultiInstance(Expected).size());
  EXPECT_TRUE(platform.pool.IsFreed(Old));
}

TEST_F(PartitionCacheTest, KnownPartitionMovesToTheFrontKeepingTheOthersInOrder) {
  Hold(Partitions(1, 5));
  ASSERT_EQ(Update(Partition(3)), EFI_SUCCESS);
  EXPECT_EQ(Held(), (std::vector<Bytes>{Partition(3), Partition(1), Partition(2), Partition(4), Partition(5)}));
}

// Instances that start the new path, or start with it, go along with an
// equal one, but only when the new path itself is in the cache.
TEST_F(PartitionCacheTest, OverlappingInstancesGoOnlyWithAnEqualOne) {
  const Bytes Disk = Path({hostfw::AcpiRootNode(), hostfw::PciNode(0, 9)});
  const Bytes New = Partition(9);
  const Bytes Longer = hostfw::Cat({Bytes(New.begin(), New.end() - 4), hostfw::FileNode(u"x"), hostfw::EndEntire()});

  Hold({Partition(1), Disk, Partition(2)});
  ASSERT_EQ(Update(New), EFI_SUCCESS);
  EXPECT_EQ(Held(), (std::vector<Bytes>{New, Partition(1), Disk, Partition(2)}));

  Hold({Partition(1), Disk, New, Longer, Partition(2)});
  ASSERT_EQ(Update(New), EFI_SUCCESS);
  EXPECT_EQ(Held(), (std::vector<Bytes>{New, Partition(1), Partition(2)}));
}

TEST_F(PartitionCacheTest, OnlyAnInstanceEqualByteForByteIsInTheCache) {
  const Bytes Disk = Path({hostfw::AcpiRootNode(), hostfw::PciNode(0, 2)});
  Hold({Partition(1), Disk});
  EXPECT_TRUE(PartitionCacheHas(Cache, AsPath(Partition(1))));
  EXPECT_TRUE(PartitionCacheHas(Cache, AsPath(Disk)));
  // Partition(2) starts with Disk's nodes: not the same path.
  EXPECT_FALSE(PartitionCacheHas(Cache, AsPath(Partition(2))));
  EXPECT_FALSE(PartitionCacheHas(Cache, AsPath(Path({hostfw::AcpiRootNode()}))));
  EXPECT_FALSE(PartitionCacheHas(nullptr, AsPath(Partition(1))));
  EXPECT_FALSE(PartitionCacheHas(Cache, nullptr));
}

TEST_F(PartitionCacheTest, RemoveKeepsTheInstancesThatDoNotOverlapInOrder) {
  const Bytes Disk = Path({hostfw::AcpiRootNode(), hostfw::PciNode(0, 2)});
  Hold({Partition(1), Disk, Partition(3), Partition(2)});
  const Bytes Before = hostfw::PathBytes(Cache);

  EFI_DEVICE_PATH_PROTOCOL *Kept = PartitionCacheRemove(Cache, AsPath(Partition(2)));
  ASSERT_NE(Kept, nullptr);
  EXPECT_EQ(InstancesOf(hostfw::PathBytes(Kept)), (std::vector<Bytes>{Partition(1), Partition(3)}));
  EXPECT_EQ(hostfw::PathBytes(Cache), Before);
  PoolFree(Kept);

  Hold({Disk, Partition(2)});
  EXPECT_EQ(PartitionCacheRemove(Cache, AsPath(Partition(2))), nullptr);
}

// Whichever allocation fails, the cache stays as it was and nothing else is
// left allocated.
TEST_F(PartitionCacheTest, ExhaustedPoolLeavesTheCacheAsItWas) {
  const Bytes Disk = Path({hostfw::AcpiRootNode(), hostfw::PciNode(0, 2)});
  for (const Bytes &New : {Partition(2), Partition(0x40)}) {
    for (UINTN Nth = 1;; ++Nth) {
      SCOPED_TRACE(Nth);
      // Armed first, so nothing left armed by the last sweep hits the copy.
      platform.FailAllocation(Nth + 1);
      Hold({Partition(1), Disk, Partition(2), Partition(3)});
      const EFI_DEVICE_PATH_PROTOCOL *Old = Cache;
      const Bytes Before = hostfw::PathBytes(Cache);
      const EFI_STATUS Status = Update(New);
      const bool Hit = platform.pool.FailureHit();
      if (Hit) {
        EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(Cache, Old);
        EXPECT_EQ(hostfw::PathBytes(Cache), Before);
      }
      EXPECT_EQ(platform.OutstandingAllocations(), 1u);  // the cache
      if (!Hit) {
        EXPECT_EQ(Status, EFI_SUCCESS);
        EXPECT_EQ(Held().front(), New);
        break;
      }
    }
  }
}

TEST_F(PartitionCacheTest, MalformedArgumentsChangeNothing) {
  const Bytes Bad = hostfw::Cat({hostfw::Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {}, 2), hostfw::EndEntire()});
  EXPECT_EQ(UpdatePartitionCache(nullptr, AsPath(Partition(1))), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Update(Bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Cache, nullptr);
  EXPECT_EQ(PartitionCacheRemove(AsPath(Bad), AsPath(Partition(1))), nullptr);
}

}  // namespace
