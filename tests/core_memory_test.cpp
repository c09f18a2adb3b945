// Memory and string primitives: overlap-safe copies, the signedness rules of
// the two string families, and allocation into a caller's slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/pool.h"
#include "hostfw/platform_test.h"

namespace {

// Checks the driver's own memory, string and little-endian helpers against fixed results or the
// standard library, and the pool helper against the fake platform's allocator. The string and
// memory tests work on local buffers alone, while the pool test attaches the driver first, because
// its allocations go through the platform and can be made to fail there. Many expectations pin
// exact differences rather than just a sign, so a change of signedness or stopping point shows up.
class MemoryTest : public hostfw::PlatformTest {};

class PoolTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }
};

TEST_F(PoolTest, ZeroIntoFillsOnlyAnEmptySlotWithAZeroedBlock) {
  UINT8 Held = 0;
  struct Case {
    const char *Name;
    // Passes null in place of the slot's address, which is not the same as a slot that holds null.
    bool NullSlot;
    VOID *InSlot;
    UINTN Size;
  } Refused[] = {
      // A slot that holds a buffer already: overwriting it would lose that one.
      {"slot not empty", false, &Held, 8},
      {"nothing to allocate", false, nullptr, 0},
      {"no slot", true, nullptr, 8},
  };
  for (const Case &C : Refused) {
    SCOPED_TRACE(C.Name);
    VOID *Slot = C.InSlot;
    EXPECT_EQ(PoolAllocZeroInto(C.NullSlot ? nullptr : &Slot, C.Size), EFI_INVALID_PARAMETER);
    // A refusal leaves the slot as it was, so the caller still owns what it held.
    EXPECT_EQ(Slot, C.InSlot);
  }
  // The arguments are checked before the pool is asked for anything.
  EXPECT_EQ(platform.pool.AllocationCount(), 0u);

  VOID *Slot = nullptr;
  platform.FailAllocation(1);
  EXPECT_EQ(PoolAllocZeroInto(&Slot, 8), EFI_OUT_OF_RESOURCES);
  // After a failed allocation the slot is still empty, so the same slot can be used for the retry
  // below.
  EXPECT_EQ(Slot, nullptr);

  ASSERT_EQ(PoolAllocZeroInto(&Slot, 24), EFI_SUCCESS);
  ASSERT_NE(Slot, nullptr);
  EXPECT_EQ(std::vector<UINT8>(static_cast<UINT8 *>(Slot), static_cast<UINT8 *>(Slot) + 24),
            std::vector<UINT8>(24, 0));
  PoolFree(Slot);
}

TEST_F(MemoryTest, CopyHandlesOverlapInBothDirections) {
  struct Case {
    size_t From, To, Length;
  };
  // Moving 6 bytes from 0 to 2 needs a backward copy, since a forward one would overwrite bytes 2
  // to 5 before reading them; 2 to 0 needs the forward one. The last two cases are a copy onto
  // itself and one without overlap.
  for (Case c : {Case{0, 2, 6}, Case{2, 0, 6}, Case{0, 0, 8}, Case{1, 5, 3}}) {
    std::vector<UINT8> Buffer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<UINT8> Expected = Buffer;
    std::memmove(Expected.data() + c.To, Expected.data() + c.From, c.Length);
    EXPECT_EQ(MemCopy(Buffer.data() + c.To, Buffer.data() + c.From, c.Length), Buffer.data() + c.To);
    EXPECT_EQ(Buffer, Expected) << "from " << c.From << " to " << c.To;
  }
}

TEST_F(MemoryTest, ZeroAndCompare) {
  UINT8 A[4] = {1, 2, 3, 4};
  UINT8 B[4] = {1, 2, 0x83, 4};
  EXPECT_EQ(MemCompare(A, B, 0), 0);
  EXPECT_EQ(MemCompare(A, B, 2), 0);
  // The third bytes decide: 3 - 131 is -128, where signed bytes would give 3 + 125 = 128.
  EXPECT_EQ(MemCompare(A, B, 4), 3 - 0x83);  // bytes compare unsigned
  EXPECT_EQ(MemZero(B, 3), B);
  EXPECT_EQ(std::vector<UINT8>(B, B + 4), (std::vector<UINT8>{0, 0, 0, 4}));
}

TEST_F(MemoryTest, WStrSizeCountsTerminatorAndCapsRunawayStrings) {
  EXPECT_EQ(WStrSize(nullptr), 2u);
  EXPECT_EQ(WStrSize(u""), 2u);
  // 13 characters and the terminator are 14 units of 2 bytes, so 28.
  EXPECT_EQ(WStrSize(u" /RecoveryBCD"), 28u);
  std::u16string Long(1000005, u'x');
  // Counting stops at 1000000 characters, and (1000000 + 1) * 2 is 2000002, the same as for a
  // string of exactly that length.
  EXPECT_EQ(WStrSize(Long.c_str()), 2000002u);
  std::u16string Limit(1000000, u'x');
  EXPECT_EQ(WStrSize(Limit.c_str()), 2000002u);
}

TEST_F(MemoryTest, WideCompareIsUnsignedNarrowCompareIsSigned) {
  EXPECT_EQ(WStrCompare(u"Boot", u"Boot"), 0);
  // As a signed 16-bit value 0x8000 would be negative and sort before 'A'.
  EXPECT_GT(WStrCompare(u"\x8000", u"A"), 0);
  EXPECT_LT(WStrCompare(u"Boo", u"Boot"), 0);  // the shorter one ends with 0
  EXPECT_EQ(WStrCompare(u"Boot", u"Boo"), 't');
  EXPECT_EQ(WStrNCompare(u"BootXY", u"Boot0001", 4), 0);
  EXPECT_EQ(WStrNCompare(u"A", u"B", 0), 0);
  EXPECT_NE(WStrNCompare(u"BootX", u"Boot0", 5), 0);

  // Here 0x80 counts as -128 and sorts before 'A', the reverse of the wide case.
  EXPECT_LT(AStrNCompare("\x80", "A", 1), 0);
  EXPECT_EQ(AStrNCompare("en-US", "en-GB", 3), 0);
  EXPECT_EQ(AStrNCompare("a", "b", 0), 0);
  // The limit of 5 is not reached: the comparison ends at the terminator of "a", giving 'b' - 0.
  EXPECT_EQ(AStrNCompare("ab", "a", 5), 'b');
}

TEST_F(MemoryTest, LittleEndianFieldsAtAnyAlignment) {
  UINT8 Bytes[11] = {};
  // Odd offsets leave each field unaligned. The later 64-bit write at 3 covers bytes 3 to 10,
  // exactly the end of the buffer.
  WriteLe16(Bytes + 1, 0xA1B2);
  WriteLe32(Bytes + 3, 0x01020304);
  EXPECT_EQ(Bytes[1], 0xB2);
  EXPECT_EQ(Bytes[2], 0xA1);
  EXPECT_EQ(Bytes[3], 0x04);
  EXPECT_EQ(ReadLe16(Bytes + 1), 0xA1B2);
  EXPECT_EQ(ReadLe32(Bytes + 3), 0x01020304u);
  WriteLe64(Bytes + 3, 0x1122334455667788ull);
  EXPECT_EQ(ReadLe64(Bytes + 3), 0x1122334455667788ull);
  EXPECT_EQ(Bytes[3], 0x88);
}

}  // namespace
