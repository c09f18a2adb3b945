// Pool and page accounting of the simulated platform: what a test relies on to
// see leaks, double frees, foreign frees and exhausted memory.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "hostfw/platform_test.h"

namespace {

using hostfw::PlatformTest;

// Allocates and frees through the boot services, then checks what the simulated pool recorded,
// filled and reported. Alloc and Free are the short way for calls that should work, while tests of
// refused requests call the services directly. Misuse is reported as a nonfatal test failure, so
// those tests wrap the call in EXPECT_NONFATAL_FAILURE, which passes only if exactly one such
// failure with the given text occurs. Blocks are released before a test ends, because outstanding
// ones count as leaks unless they are kept or expected.
class HostfwPoolTest : public PlatformTest {
 protected:
  void *Alloc(UINTN size, EFI_MEMORY_TYPE type = EfiBootServicesData) {
    void *p = nullptr;
    // If the allocation fails, this records a failure and null is returned, so a test that writes
    // to the block should stop on null first.
    EXPECT_EQ(platform.BootServices()->AllocatePool(type, size, &p), EFI_SUCCESS);
    return p;
  }
  EFI_STATUS Free(void *p) { return platform.BootServices()->FreePool(p); }
};

TEST_F(HostfwPoolTest, TracksEachBlockBySizeAndTypeUntilFreed) {
  void *a = Alloc(10);
  // A request for 0 bytes still gives a block with an address of its own, which has to be freed
  // like the others.
  void *b = Alloc(0, EfiLoaderData);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  ASSERT_NE(platform.pool.Find(a), nullptr);
  EXPECT_EQ(platform.pool.Find(a)->Size, 10u);
  EXPECT_EQ(platform.pool.Find(b)->Type, EfiLoaderData);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  // Index 9 is the last of the 10 bytes, so the fresh fill reaches the end of the block.
  EXPECT_EQ(static_cast<UINT8 *>(a)[9], hostfw::kFreshByte);
  EXPECT_EQ(platform.OutstandingAllocations(), 2u);

  EXPECT_EQ(Free(a), EFI_SUCCESS);
  EXPECT_EQ(Free(b), EFI_SUCCESS);
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
  EXPECT_TRUE(platform.pool.IsFreed(a));
  // Freed memory stays mapped and poisoned, so a use after free reads poison.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<UINT8 *>(a)[i], hostfw::kFreedByte);
}

TEST_F(HostfwPoolTest, PoolBlocksAreEightModSixteen) {
  // UEFI promises 8-byte alignment; the stock firmware gives exactly that, so
  // code relying on 16 (a vector store) faults there and must fail here.
  for (UINTN size : {UINTN(0), UINTN(1), UINTN(8), UINTN(16), UINTN(24), UINTN(4096)}) {
    SCOPED_TRACE(size);
    void *p = Alloc(size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 8u);
    EXPECT_EQ(Free(p), EFI_SUCCESS);
  }
  // The pool's own way of making buffers for callers follows the same alignment and is freed
  // through the same service.
  void *forCaller = platform.pool.AllocateForCaller(32);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(forCaller) % 16, 8u);
  EXPECT_EQ(Free(forCaller), EFI_SUCCESS);
}

TEST_F(HostfwPoolTest, AnOverrunFailsTheTestAtFree) {
  // With poisoned guards the stray write itself would stop the test, before Free could report it.
  if (hostfw::kGuardsPoisoned) GTEST_SKIP() << "AddressSanitizer reports the overrun where it is written";
  struct Case {
    const char *Name;
    UINTN Size;
    // For a 16-byte block and offset 15, the writes hit bytes 15 and 16. Only the second is
    // outside, so one guard byte is reported.
    ptrdiff_t Offset;  // of the 2 bytes written, from the block's start
    const char *Message;
  } cases[] = {
      {"2 bytes past the end", 10, 10, "2 guard byte(s) after its end"},
      {"2 bytes past an 8-byte block", 8, 8, "2 guard byte(s) after its end"},
      {"the last byte and one past", 16, 15, "1 guard byte(s) after its end"},
      {"2 bytes before the start", 10, -2, "2 before its start"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    auto *p = static_cast<UINT8 *>(Alloc(c.Size));
    // Through a volatile pointer: the write must land, as a driver's would.
    volatile UINT8 *at = p + c.Offset;
    at[0] = 0;
    at[1] = 0;
    // Starts as an error, so the success expected below must have come from Free.
    EFI_STATUS status = EFI_DEVICE_ERROR;
    EXPECT_NONFATAL_FAILURE(status = Free(p), c.Message);
    EXPECT_EQ(status, EFI_SUCCESS);  // the block goes, reported once
  }
  // A write that stays inside the block is no overrun.
  auto *p = static_cast<UINT8 *>(Alloc(10));
  std::memset(p, 0, 10);
  EXPECT_EQ(Free(p), EFI_SUCCESS);
}

TEST_F(HostfwPoolTest, AnOverrunOfALiveBlockFailsAtTheEnd) {
  if (hostfw::kGuardsPoisoned) GTEST_SKIP() << "AddressSanitizer reports the overrun where it is written";
  auto *pool = static_cast<UINT8 *>(Alloc(5));
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(platform.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
  auto *page = reinterpret_cast<UINT8 *>(uintptr_t(pages));
  // The guard bytes start right at the requested size, with no slack for rounding: byte 5 of a
  // 5-byte block is already outside.
  volatile UINT8 *past = pool + 5;
  past[0] = 1;
  past[1] = 1;
  // The report numbers blocks in order of allocation, pool and pages together, so the pool block
  // is #1 and the page #2.
  EXPECT_NONFATAL_FAILURE(platform.pool.CheckGuards(), "allocation #1 (5 bytes of pool) was overrun: 2 guard");
  past[0] = hostfw::kGuardByte;  // mended, so the end of this test finds it intact
  past[1] = hostfw::kGuardByte;
  // Page blocks are guarded as well, starting at the first byte after the last page.
  volatile UINT8 *pastPage = page + hostfw::kPageSize;
  pastPage[0] = 1;
  EXPECT_NONFATAL_FAILURE(platform.pool.CheckGuards(), "allocation #2 (1 pages) was overrun: 1 guard");
  pastPage[0] = hostfw::kGuardByte;
  // Outside the macro a report would fail this test, so this call proves that the mended guards
  // count as intact.
  platform.pool.CheckGuards();
  EXPECT_EQ(Free(pool), EFI_SUCCESS);
  EXPECT_EQ(platform.BootServices()->FreePages(pages, 1), EFI_SUCCESS);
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
    // The values differ in history: a block freed above, a stack address, null, and a live block
    // that belongs to the page services.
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
    // A bad free is refused as well as reported, so the pool's records stay as they were.
    EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  }
  // The refused FreePool left the page block live, so it still has to be freed here, with its
  // count of 2.
  EXPECT_EQ(platform.BootServices()->FreePages(pages, 2), EFI_SUCCESS);
}

TEST_F(HostfwPoolTest, InvalidRequestsAllocateNothing) {
  void *p = nullptr;
  EXPECT_EQ(platform.BootServices()->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.BootServices()->AllocatePool(EfiMaxMemoryType, 8, &p), EFI_INVALID_PARAMETER);
  // A memory type can be a valid enum value and still be one the pool does not serve.
  EXPECT_EQ(platform.BootServices()->AllocatePool(EfiPersistentMemory, 8, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(platform.pool.AllocationCount(), 0u);
}

TEST_F(HostfwPoolTest, NthAllocationFromNowFailsOnce) {
  // Made before the failure is armed, so it is not part of the count.
  void *before = Alloc(1);
  platform.FailAllocation(2);
  void *first = nullptr, *second = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  EXPECT_EQ(platform.BootServices()->AllocatePool(EfiBootServicesData, 8, &first), EFI_SUCCESS);
  // One of the two counted allocations has happened, so the failure is still waiting.
  EXPECT_FALSE(platform.pool.FailureHit());
  // Pages share the count with pool.
  EXPECT_EQ(platform.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages),
            EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(platform.pool.FailureHit());
  // The failure is used up after one hit, and the third request works again.
  EXPECT_EQ(platform.BootServices()->AllocatePool(EfiBootServicesData, 8, &second), EFI_SUCCESS);
  EXPECT_NE(second, nullptr);
  // The blocks are before, first and second. The failed page request adds nothing.
  EXPECT_EQ(platform.OutstandingAllocations(), 3u);
  for (void *p : {before, first, second}) EXPECT_EQ(Free(p), EFI_SUCCESS);
}

TEST_F(HostfwPoolTest, AllocationsFromNthOnAllFail) {
  // The count starts here: the first request still works, and from the second on each one fails.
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
  // The count must match the allocation exactly. A mismatch frees nothing, which is why the call
  // with 3 further down can succeed.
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
  // The block is as large as the handle array itself, so reading one entry too many reaches its
  // guard bytes.
  EXPECT_EQ(platform.pool.Find(handles)->Size, count * sizeof(EFI_HANDLE));
  EXPECT_EQ(Free(handles), EFI_SUCCESS);

  // The buffer is the service's only counted allocation, so failing the next one hits it.
  platform.FailAllocation(1);
  EXPECT_EQ(platform.BootServices()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles),
            EFI_OUT_OF_RESOURCES);
  // The variable still held the freed pointer, so null here shows that the service cleared it on
  // failure.
  EXPECT_EQ(handles, nullptr);
}

// The end-of-test check, run by hand here so its verdicts can be seen.
TEST_F(HostfwPoolTest, EndOfTestCheckNamesUnkeptBlocks) {
  void *kept = Alloc(16);
  void *leaked = Alloc(24);
  // A kept block is left out of the leak check, so the failure below is about the 24-byte block
  // alone.
  platform.Keep(kept);
  EXPECT_NONFATAL_FAILURE(platform.pool.CheckOutstanding(), "24 bytes of pool");
  platform.ExpectOutstanding(1);
  platform.pool.CheckOutstanding();  // one unkept block expected: passes

  int local;
  // Only the address of the variable matters. Keep accepts live blocks, so a mistaken pointer
  // cannot hide a leak.
  EXPECT_NONFATAL_FAILURE(platform.Keep(&local), "not a live block");
  EXPECT_EQ(Free(leaked), EFI_SUCCESS);
  // The expectation is exact: one block is still expected and none is left, which fails just as a
  // leak would.
  EXPECT_NONFATAL_FAILURE(platform.pool.CheckOutstanding(), "0 allocation(s) outstanding");
  // Puts the expectation back to zero for the check at the end of this test.
  platform.ExpectOutstanding(0);
  EXPECT_EQ(Free(kept), EFI_SUCCESS);
}

TEST_F(HostfwPoolTest, ServiceCallsAreRecordedWithTheirSize) {
  void *p = Alloc(48);
  EXPECT_EQ(Free(p), EFI_SUCCESS);
  // Arguments are recorded as decimal text, one entry for each call.
  EXPECT_EQ(platform.CallArgs("AllocatePool"), std::vector<std::string>{"48"});
  EXPECT_EQ(platform.CallCount("FreePool"), 1u);
}

}  // namespace
