// Status code reporting: which codes are sent, the protocol lookup, and the
// extended data blocks byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/status_codes.h"
#include "core/vendor_guids.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "uefi/guids.h"

namespace {

using Bytes = std::vector<UINT8>;

// Copies the GUID as the header defines it. The block tests below therefore check where a GUID
// sits in a block, not whether its value is right.
Bytes GuidBytes(const EFI_GUID &G) {
  Bytes B(sizeof G);
  std::memcpy(B.data(), &G, sizeof G);
  return B;
}
// Writes the low Width bytes, lowest first, so Le(24, 8) is 0x18 and seven zeros. Higher bytes are
// dropped without notice, and Width must not exceed 8, since a shift by 64 bits is undefined.
Bytes Le(UINT64 Value, int Width) {
  Bytes B;
  for (int i = 0; i < Width; ++i) B.push_back(UINT8(Value >> (8 * i)));
  return B;
}
// Joins the parts in the order given, with no padding between them. Gaps in a block must be
// written out as zero bytes.
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes B;
  for (const Bytes &P : Parts) B.insert(B.end(), P.begin(), P.end());
  return B;
}

class StatusCodeTest : public hostfw::PlatformTest {
 protected:
  // Installing the protocol is left to the fixture, so a test that needs it absent cannot use this
  // class. Attaching looks nothing up: the first test still counts no LocateProtocol call before
  // its first sendable code.
  void SetUp() override {
    platform.AttachDriver();
    platform.statusCodes.Install();
  }
  // Returns the live list, not a copy. A reference to one of its elements may dangle once another
  // report is added or the list is cleared.
  const std::vector<hostfw::StatusCodeReport> &Reports() { return platform.statusCodes.Reports; }
};

TEST_F(StatusCodeTest, OnlyProgressAndErrorCodesAreSent) {
  struct Case {
    // The third row puts a severity bit on code type 4, to show that a severity alone does not
    // make a type sendable.
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS Expected;
  } Cases[] = {
      {0, EFI_UNSUPPORTED},
      {EFI_DEBUG_CODE, EFI_UNSUPPORTED},
      {EFI_ERROR_MAJOR | 4, EFI_UNSUPPORTED},
  };
  for (const Case &C : Cases) EXPECT_EQ(SendStatusCode(C.Type, 0x03051001, &DRIVER_CALLER_ID, nullptr), C.Expected);
  // Not even looked up for a code that is never sent.
  EXPECT_EQ(platform.CallCount("LocateProtocol"), 0u);
  EXPECT_TRUE(Reports().empty());

  EXPECT_EQ(SendStatusCode(EFI_PROGRESS_CODE, 0x03051001, &DRIVER_CALLER_ID, nullptr), EFI_SUCCESS);
  // Severity sits in the high bits and must not hide the code type from the filter. It is still
  // passed on whole: 0x40000000 and 2 arrive as 0x40000002, checked below.
  EXPECT_EQ(SendStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, 0x03051002, &DRIVER_CALLER_ID, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Reports().size(), 2u);
  EXPECT_EQ(Reports()[0].Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(Reports()[0].Value, 0x03051001u);
  EXPECT_EQ(Reports()[0].Instance, 0u);
  EXPECT_TRUE(GuidEquals(*Reports()[0].CallerId, DRIVER_CALLER_ID));
  EXPECT_FALSE(Reports()[0].HasData);
  EXPECT_EQ(Reports()[1].Type, 0x40000002u);
  // Found once, then kept.
  EXPECT_EQ(platform.CallCount("LocateProtocol"), 1u);
}

// Builds its own platform because the fixture would install the protocol. Only a successful lookup
// may be kept. Were the miss remembered, the report sent after Install would still answer
// EFI_UNSUPPORTED.
TEST(StatusCodeLookupTest, MissingProtocolIsLookedUpAgainOnTheNextReport) {
  hostfw::Platform platform;
  platform.AttachDriver();
  EXPECT_EQ(SendStatusCode(EFI_PROGRESS_CODE, 0x03051001, &DRIVER_CALLER_ID, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(SendStatusCodeWithData(EFI_PROGRESS_CODE, 0x03051001, nullptr, nullptr, 0), EFI_UNSUPPORTED);
  platform.statusCodes.Install(EFI_DEVICE_ERROR);
  // The protocol's own answer is passed back.
  EXPECT_EQ(SendStatusCode(EFI_PROGRESS_CODE, 0x03051001, &DRIVER_CALLER_ID, nullptr), EFI_DEVICE_ERROR);
  // Only the third send reached the protocol, and it is recorded although it was answered with an
  // error. The three lookups are two misses and the one that succeeded.
  EXPECT_EQ(platform.statusCodes.Reports.size(), 1u);
  EXPECT_EQ(platform.CallCount("LocateProtocol"), 3u);
  EXPECT_EQ(platform.pool.Leaks().size(), 0u);
}

TEST_F(StatusCodeTest, BootOptionFailureBlock) {
  // The number passed in forms the low part of the reported value: 0x03050000 plus 0x1002 gives
  // 0x03051002.
  ReportBootOptionFailure(0x1002, EFI_NOT_FOUND);
  ASSERT_EQ(Reports().size(), 1u);
  const hostfw::StatusCodeReport &R = Reports()[0];
  EXPECT_EQ(R.Type, 0x40000002u);
  EXPECT_EQ(R.Value, 0x03051002u);
  EXPECT_TRUE(GuidEquals(*R.CallerId, DRIVER_CALLER_ID));
  // The header is 0x14 = 20 bytes: two 16-bit sizes and the GUID. The data is 0x0C = 12 bytes:
  // four zeros, then the status, 0x800000000000000E, low byte first. The zeros put the status at
  // offset 24, a multiple of 8.
  const Bytes Expected = Cat({{0x14, 0x00, 0x0C, 0x00},
                              GuidBytes(EFI_STATUS_CODE_SPECIFIC_DATA_GUID),
                              {0, 0, 0, 0},
                              {0x0E, 0, 0, 0, 0, 0, 0, 0x80}});
  EXPECT_EQ(R.Data, Expected);
}

TEST_F(StatusCodeTest, FailedVariableWriteIsReportedWithItsName) {
  platform.FailCall("SetVariable", 1, EFI_WRITE_PROTECTED, "BootCurrent");
  const UINT8 Number[2] = {0x03, 0x00};
  EXPECT_EQ(SetVariableAndReport(u"BootCurrent", &EFI_GLOBAL_VARIABLE, 6, 2, Number), EFI_WRITE_PROTECTED);
  ASSERT_EQ(Reports().size(), 1u);
  const hostfw::StatusCodeReport &R = Reports()[0];
  EXPECT_EQ(R.Type, EFI_ERROR_CODE);
  EXPECT_EQ(R.Value, 0x03058002u);
  // The data size adds up as 16 for the GUID, 3 x 8 for name size, data size and status, 4 for the
  // attributes, 4 zeros, 24 for the name and 2 for the value, which is 74. The name's 24 bytes are
  // 11 characters and a terminator, two bytes each.
  const Bytes Expected = Cat({{0x14, 0x00, 74, 0x00},
                              GuidBytes(VARIABLE_WRITE_FAILURE_DATA_GUID),
                              GuidBytes(EFI_GLOBAL_VARIABLE),
                              Le(24, 8),
                              Le(2, 8),
                              Le(EFI_WRITE_PROTECTED, 8),
                              Le(6, 4),
                              {0, 0, 0, 0},
                              hostfw::U16Bytes(u"BootCurrent"),
                              {0x03, 0x00}});
  EXPECT_EQ(R.Data, Expected);
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

TEST_F(StatusCodeTest, SuccessfulOrUnreportableVariableWrites) {
  const UINT8 Byte = 0;
  constexpr EFI_GUID Vendor = MakeGuid("3C1F6B52-8E0A-4D57-9B2E-6A41D07C95F3");
  EXPECT_EQ(SetVariableAndReport(u"X", &Vendor, 3, 1, &Byte), EFI_SUCCESS);
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(platform.GetVariable(u"X", Vendor), Bytes{0});

  // No pool for the record: the write's status still comes back, unreported.
  platform.FailCall("SetVariable", 1, EFI_OUT_OF_RESOURCES);
  // The write is made to fail first, so the next allocation is the one for the failure record.
  // FailureHit below proves that it was attempted; without it the test would also pass if no
  // record were ever tried.
  platform.FailAllocation(1);
  EXPECT_EQ(SetVariableAndReport(u"X", &Vendor, 3, 1, &Byte), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(platform.pool.FailureHit());
  EXPECT_TRUE(Reports().empty());
}

TEST_F(StatusCodeTest, ExtendedDataUpToTheInlineLimitNeedsNoPool) {
  struct Case {
    UINTN Size;
    // The number of pool allocations the send should make, whether or not they are freed again.
    UINTN Allocations;
  } Cases[] = {{0, 0}, {STATUS_DATA_INLINE_LIMIT, 0}, {STATUS_DATA_INLINE_LIMIT + 1, 1}, {4000, 1}};
  const EFI_GUID Type = MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Size);
    // Drops the previous case's report, so that Reports()[0] belongs to this one.
    platform.statusCodes.Reports.clear();
    Bytes Data(C.Size);
    // A changing pattern exposes data that was shifted or cut. It wraps at a byte, so i = 37 gives
    // 259, stored as 3.
    for (UINTN i = 0; i < C.Size; ++i) Data[i] = UINT8(i * 7);
    const UINTN Before = platform.pool.AllocationCount();
    EXPECT_EQ(SendStatusCodeWithData(EFI_PROGRESS_CODE, 0x03058000, &Type, Data.data(), C.Size), EFI_SUCCESS);
    EXPECT_EQ(platform.pool.AllocationCount() - Before, C.Allocations);
    ASSERT_EQ(Reports().size(), 1u);
    // The data size is a 16-bit field after the 20-byte header size, so 4000 appears as A0 0F.
    // With no data the block is the bare 20-byte header.
    EXPECT_EQ(Reports()[0].Data, Cat({Le(20, 2), Le(C.Size, 2), GuidBytes(Type), Data}));
  }
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

TEST_F(StatusCodeTest, LargeDataIsDroppedWherePoolCannotBeHad) {
  Bytes Data(STATUS_DATA_INLINE_LIMIT + 1, 0x11);
  // UEFI allows pool calls only up to TPL_NOTIFY. The driver has to notice the level itself, which
  // the count of zero AllocatePool calls shows.
  platform.tpl.Set(TPL_HIGH_LEVEL);
  EXPECT_EQ(SendStatusCodeWithData(EFI_PROGRESS_CODE, 0x03058000, nullptr, Data.data(), Data.size()),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(platform.CallCount("AllocatePool"), 0u);
  // At TPL_NOTIFY pool may still be used.
  platform.tpl.Set(TPL_NOTIFY);
  EXPECT_EQ(SendStatusCodeWithData(EFI_PROGRESS_CODE, 0x03058000, nullptr, Data.data(), Data.size()), EFI_SUCCESS);
  platform.tpl.Set(TPL_APPLICATION);
  // The level now permits pool but the allocation fails, and the caller gets the same status as at
  // the high level.
  platform.FailAllocation(1);
  EXPECT_EQ(SendStatusCodeWithData(EFI_PROGRESS_CODE, 0x03058000, nullptr, Data.data(), Data.size()),
            EFI_OUT_OF_RESOURCES);
  // Of the three sends only the one at TPL_NOTIFY got through.
  EXPECT_EQ(Reports().size(), 1u);
  // With no data type named, the block says its data follows no published layout.
  EXPECT_EQ(Bytes(Reports()[0].Data.begin() + 4, Reports()[0].Data.begin() + 20),
            GuidBytes(EFI_STATUS_CODE_SPECIFIC_DATA_GUID));
}

}  // namespace
