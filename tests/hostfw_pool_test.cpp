// Pool and page accounting of the simulated platform: what a test relies on to
// see leaks, double frees, foreign frees and exhausted memory.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "hostfw/platform_test.h"

namespace {

using hostfw::PlatformTest;

class HostfwPoolTest : public PlatformTest {
 protected:
  void *Alloc(UINTN size, EFI_MEMORY_TYPE type = EfiBootServicesData) {
    void *p = nullptr;
    EXPECT_EQ(platform.BootServices()->AllocatePool(type, size, &p), EFI_SUCCESS);
    return p;
  }
  EFI_STATUS Free(void *p) { return platform.BootServices()->FreePool(p); }
};

TEST_F(HostfwPoolTest, TracksEachBlockBySizeAndTypeUntilFreed) {
  void *a = Alloc(10);
  void *b = Alloc(0, EfiLoaderData);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  ASSERT_NE(platform.pool.Find(a), nullptr);
  EXPECT_EQ(platform.pool.Find(a)->Size, 10u);
  EXPECT_EQ(platform.pool.Find(b)->Type, EfiLoaderData);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  EXPECT_EQ(static_cast<UINT8 *>(a)[9], hostfw::kFreshByte);
  EXPECT_EQ(platform.OutstandingAllocations(), 2u);

  EXPECT_EQ(Free(a), EFI_SUCCESS);
  EXPECT_EQ(Free(b), EFI_SUCCESS);
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
  EXPECT_TRUE(platform.pool.IsFreed(a));
  // Freed memory stays mapped and poisoned, so a use after free reads poison.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<UINT8 *>(a)[i], hostfw::kFreedByte);
}

TEST_F(HostfwPoolTest, BadFreesFailTheTestAndAreRefused) {
  void *p = Alloc(4);
  ASSERT_EQ(Free(p), EFI_SUCCESS);
  int local = 0;
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(platform.BootServices()->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, 2, &pages), EFI_SUCCESS);
  void *pagePtr = reinterpret_cast<void *>(uintptr_t(pages));
  struct Case {
    const char *Name;
    void *Pointer;
    const char *Message;
  } cases[] = {
      {"double free", p, "already freed"},
      {"foreign pointer", &local, "not a pool block"},
      {"NULL", nullptr, "not a pool block"},
      {"page block", pagePtr, "came from AllocatePages"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    EFI_STATUS status = EFI_SUCCESS;
    EXPECT_NONFATAL_FAILURE(status = Free(c.Pointer), c.Message);
    EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(platform.BootServices()->FreePages(pages, 2), EFI_SUCCESS);
}

TEST_F(HostfwPoolTest, InvalidRequestsAllocateNothing) {
  void *p = nullptr;
  EXPECT_EQ(platform.BootServices()->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.BootServices()->AllocatePool(EfiMaxMemoryType, 8, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.BootServices()->AllocatePool(EfiPersistentMemory, 8, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(platform.pool.AllocationCount(), 0u);
}

TEST_F(HostfwPoolTest, NthAllocationFromNowFailsOnce) {
  void *before = Alloc(1);
  platform.FailAllocation(2);
  void *first = nullptr, *second = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  EXPECT_EQ(platform.BootServices()->AllocatePool(EfiBootServicesData, 8, &first), EFI_SUCCESS);
  EXPECT_FALSE(platform.pool.FailureHit());
  // Pages share the count with pool.
  EXPECT_EQ(platform.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages),
            EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(platform.pool.FailureHit());
  EXPECT_EQ(platform.BootServices()->AllocatePool(EfiBootServicesData, 8, &second), EFI_SUCCESS);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(platform.OutstandingAllocations(), 3u);
  for (void *p : {before, first, second}) EXPECT_EQ(Free(p), EFI_SUCCESS);
}

TEST_F(HostfwPoolTest, AllocationsFromNthOnAllFail) {
  platform.pool.FailAllocationsFrom(2);
  void *ok = Alloc(1);
  for (int i = 0; i < 3; ++i) {
    void *p = nullptr;
    EXPECT_EQ(platform.BootServices()->AllocatePool(EfiBootServicesData, 8, &p), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(Free(ok), EFI_SUCCESS);
}

TEST_F(HostfwPoolTest, PagesAreAlignedAccountedAndFreedByExactCount) {
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(platform.BootServices()->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, 3, &pages), EFI_SUCCESS);
  EXPECT_EQ(pages % hostfw::kPageSize, 0u);
  const hostfw::Allocation *a = platform.pool.Find(reinterpret_cast<void *>(uintptr_t(pages)));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Pages, 3u);
  EXPECT_EQ(a->Type, EfiReservedMemoryType);
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_NONFATAL_FAILURE(status = platform.BootServices()->FreePages(pages, 2), "page count differs");
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(platform.BootServices()->FreePages(pages, 3), EFI_SUCCESS);
  EXPECT_NONFATAL_FAILURE(status = platform.BootServices()->FreePages(pages, 3), "already freed");
  EXPECT_EQ(platform.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 0, &pages),
            EFI_INVALID_PARAMETER);
}

TEST_F(HostfwPoolTest, BuffersServicesReturnComeFromTheAccountedPool) {
  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  ASSERT_EQ(platform.BootServices()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_NE(platform.pool.Find(handles), nullptr);
  EXPECT_EQ(platform.pool.Find(handles)->Size, count * sizeof(EFI_HANDLE));
  EXPECT_EQ(Free(handles), EFI_SUCCESS);

  platform.FailAllocation(1);
  EXPECT_EQ(platform.BootServices()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(handles, nullptr);
}

// The end-of-test check, run by hand here so its verdicts can be seen.
TEST_F(HostfwPoolTest, EndOfTestCheckNamesUnkeptBlocks) {
  void *kept = Alloc(16);
  void *leaked = Alloc(24);
  platform.Keep(kept);
  EXPECT_NONFATAL_FAILURE(platform.pool.CheckOutstanding(), "24 bytes of pool");
  platform.ExpectOutstanding(1);
  platform.pool.CheckOutstanding();  // one unkept block expected: passes

  int local;
  EXPECT_NONFATAL_FAILURE(platform.Keep(&local), "not a live block");
  EXPECT_EQ(Free(leaked), EFI_SUCCESS);
  EXPECT_NONFATAL_FAILURE(platform.pool.CheckOutstanding(), "0 allocation(s) outstanding");
  platform.ExpectOutstanding(0);
  EXPECT_EQ(Free(kept), EFI_SUCCESS);
}

TEST_F(HostfwPoolTest, ServiceCallsAreRecordedWithTheirSize) {
  void *p = Alloc(48);
  EXPECT_EQ(Free(p), EFI_SUCCESS);
  EXPECT_EQ(platform.CallArgs("AllocatePool"), std::vector<std::string>{"48"});
  EXPECT_EQ(platform.CallCount("FreePool"), 1u);
}

}  // namespace
