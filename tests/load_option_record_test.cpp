// The load-option record: argument refusals, independent copies, the vendor
// tag, release, and the launch-code hand-over to a loaded image.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/pool.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "loadopt/launch_code.h"
#include "loadopt/load_option.h"
#include "uefi/protocols/loaded_image.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;
using hostfw::PathBytes;

// Runs InitializeLoadOption, FreeLoadOption, FreeLoadOptions and ExpandLaunchCode against the
// simulated platform, whose count of outstanding allocations shows what a call kept or gave back.
// Tests that fill the shared Record leave its buffers to TearDown, which releases them before the
// base class is torn down. Refusal and exhaustion tests use a local record of 0x5A bytes instead,
// so that a write to it shows. The launch-code test needs no record: it works on the globals
// LaunchArguments and LaunchBlock, which it resets for each case.
class LoadOptionTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }
  void TearDown() override {
    // Harmless for a test that never filled Record: it starts zeroed, and releasing null buffers
    // frees nothing.
    FreeLoadOption(&Record);
    hostfw::PlatformTest::TearDown();
  }
  // Compares the raw bytes, padding included, so a call that fills in some fields before it fails
  // is caught as well.
  static bool IsUntouched(const BOOT_LOAD_OPTION &R) {
    BOOT_LOAD_OPTION Marked;
    std::memset(&Marked, 0x5A, sizeof Marked);
    return std::memcmp(&R, &Marked, sizeof R) == 0;
  }
  // The pointers in the result are 0x5A patterns, so such a record may go to FreeLoadOption only
  // after InitializeLoadOption has filled it successfully.
  BOOT_LOAD_OPTION Marked() {
    BOOT_LOAD_OPTION R;
    std::memset(&R, 0x5A, sizeof R);
    return R;
  }

  const Bytes File = hostfw::Path({hostfw::PciNode(0, 1), hostfw::FileNode(u"EFI\\x.efi")});
  const UINT8 Data[3] = {1, 2, 3};
  BOOT_LOAD_OPTION Record = {};
};

TEST_F(LoadOptionTest, RefusalsLeaveRecordUntouched) {
  // Each row breaks one rule and keeps the other arguments valid, so the refusal can be put down
  // to that rule. Optional data and its size must be given together or not at all.
  struct Case {
    const char *Name;
    const CHAR16 *Description;
    bool WithPath;
    const UINT8 *OptionalData;
    UINT32 OptionalDataSize;
    UINT32 Type;
  } Cases[] = {
      {"no description", nullptr, true, nullptr, 0, 2},
      {"no path", u"d", false, nullptr, 0, 2},
      {"data with size 0", u"d", true, Data, 0, 2},
      {"size without data", u"d", true, nullptr, 5, 2},
      {"type 4", u"d", true, nullptr, 0, 4},
      {"type max", u"d", true, nullptr, 0, 0xFFFFFFFF},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    BOOT_LOAD_OPTION R = Marked();
    EXPECT_EQ(InitializeLoadOption(&R, 1, C.Type, 1, C.Description, C.WithPath ? AsPath(File) : nullptr,
                                   C.OptionalData, C.OptionalDataSize, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_TRUE(IsUntouched(R));
  }
  EXPECT_EQ(InitializeLoadOption(nullptr, 1, 2, 1, u"d", AsPath(File), nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
  // Covers every refusal above at once: none may leave a copy behind that it made before it
  // noticed the bad argument.
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

TEST_F(LoadOptionTest, FillsIndependentCopies) {
  std::u16string Description = u"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi";
  Bytes PathCopy = File;
  std::vector<UINT8> DataCopy(Data, Data + 3);
  // Starting from garbage proves that the zero and null fields checked below were written by the
  // call and were not zero beforehand.
  Record = Marked();
  ASSERT_EQ(InitializeLoadOption(&Record, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_PLATFORM_RECOVERY,
                                 LOAD_OPTION_ACTIVE, Description.c_str(), AsPath(PathCopy), DataCopy.data(), 3,
                                 nullptr),
            EFI_SUCCESS);
  // The sources are overwritten in place after the call. A record that had kept one of the
  // caller's pointers would now show the X, the zeros or the nines.
  Description[0] = u'X';
  PathCopy.assign(PathCopy.size(), 0);
  DataCopy.assign(3, 9);

  EXPECT_EQ(Record.OptionNumber, LOAD_OPTION_NUMBER_UNASSIGNED);
  EXPECT_EQ(Record.OptionType, LOAD_OPTION_TYPE_PLATFORM_RECOVERY);
  EXPECT_EQ(Record.Attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(std::u16string(Record.Description), u"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi");
  EXPECT_EQ(PathBytes(Record.FilePath), File);
  ASSERT_EQ(Record.OptionalDataSize, 3u);
  EXPECT_EQ(std::vector<UINT8>(Record.OptionalData, Record.OptionalData + 3), (std::vector<UINT8>{1, 2, 3}));
  EXPECT_EQ(Record.VendorTag.VendorAttributes, 0u);
  // Compares the bytes in memory order, which fixes the signature as it will lie in a stored
  // variable and not just as a number.
  EXPECT_EQ(std::memcmp(&Record.VendorTag.Signature, "ZEVL", 4), 0);
  EXPECT_EQ(Record.BootStatus, EFI_SUCCESS);
  EXPECT_EQ(Record.ExitData, nullptr);
  EXPECT_EQ(Record.ExitDataSize, 0u);
  // The three buffers a full record owns: description, path and optional data.
  EXPECT_EQ(platform.OutstandingAllocations(), 3u);
}

TEST_F(LoadOptionTest, KeepsTagAttributesAndStampsSignature) {
  // The caller's signature is a wrong value on purpose. The attributes are taken over, while the
  // signature is replaced by the record's own.
  LOAD_OPTION_VENDOR_TAG Tag = {0x1234, 0xFFFFFFFF};
  ASSERT_EQ(InitializeLoadOption(&Record, 7, 2, 1, u"d", AsPath(File), nullptr, 0, &Tag), EFI_SUCCESS);
  EXPECT_EQ(Record.OptionNumber, 7u);
  EXPECT_EQ(Record.VendorTag.VendorAttributes, 0x1234u);
  EXPECT_EQ(Record.VendorTag.Signature, LOAD_OPTION_VENDOR_SIGNATURE);
  EXPECT_EQ(Record.OptionalData, nullptr);
  EXPECT_EQ(Record.OptionalDataSize, 0u);
}

TEST_F(LoadOptionTest, MalformedPathGivesRecordWithoutPath) {
  // The node states a length of 2, less than its own 4-byte header, so the path cannot be copied.
  // The call still succeeds, which means a caller has to check FilePath for null even after
  // EFI_SUCCESS.
  Bytes Bad = hostfw::Cat({hostfw::Node(0x01, 0x03, {}, 2), hostfw::EndEntire()});
  ASSERT_EQ(InitializeLoadOption(&Record, 1, 2, 1, u"d", AsPath(Bad), nullptr, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Record.FilePath, nullptr);
  EXPECT_NE(Record.Description, nullptr);
}

TEST_F(LoadOptionTest, ExhaustedPoolLeavesRecordUntouchedAndNothingAllocated) {
  // One round for each of the three copies. In the third round two copies already exist and must
  // be freed again, and the record may not be touched before the last copy has succeeded.
  for (int Failing = 1; Failing <= 3; ++Failing) {
    SCOPED_TRACE(Failing);
    BOOT_LOAD_OPTION R = Marked();
    platform.FailAllocation(Failing);
    EXPECT_EQ(InitializeLoadOption(&R, 1, 2, 1, u"d", AsPath(File), Data, 3, nullptr), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(IsUntouched(R));
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
  }
}

TEST_F(LoadOptionTest, FreeReleasesOwnedBuffersOnly) {
  ASSERT_EQ(InitializeLoadOption(&Record, 1, 2, 1, u"d", AsPath(File), Data, 3, nullptr), EFI_SUCCESS);
  Record.BootStatus = EFI_LOAD_ERROR;
  // Lives on the stack, so the release must leave ExitData alone; that buffer does not belong to
  // the record.
  CHAR16 Exit[] = u"exit";
  Record.ExitData = Exit;
  Record.ExitDataSize = sizeof Exit;
  EXPECT_EQ(FreeLoadOption(&Record), EFI_SUCCESS);
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
  EXPECT_EQ(Record.Description, nullptr);
  EXPECT_EQ(Record.FilePath, nullptr);
  EXPECT_EQ(Record.OptionalData, nullptr);
  // The size outlives the buffer it described, so after a release the null pointer, not the size,
  // tells that there is no data.
  EXPECT_EQ(Record.OptionalDataSize, 3u);
  EXPECT_EQ(Record.BootStatus, EFI_LOAD_ERROR);
  EXPECT_EQ(Record.ExitData, Exit);
  EXPECT_EQ(FreeLoadOption(&Record), EFI_SUCCESS);  // a second release frees nothing
  EXPECT_EQ(FreeLoadOption(nullptr), EFI_NOT_FOUND);
}

TEST_F(LoadOptionTest, FreeArrayReleasesEveryRecordThenTheArray) {
  // Taken from the pool because FreeLoadOptions frees the array itself after the records' buffers.
  // Array must not be used after that call.
  auto *Array = static_cast<BOOT_LOAD_OPTION *>(PoolAllocZero(2 * sizeof(BOOT_LOAD_OPTION)));
  ASSERT_NE(Array, nullptr);
  ASSERT_EQ(InitializeLoadOption(&Array[0], 1, 2, 1, u"a", AsPath(File), nullptr, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(InitializeLoadOption(&Array[1], 2, 2, 1, u"b", AsPath(File), Data, 3, nullptr), EFI_SUCCESS);
  EXPECT_EQ(FreeLoadOptions(Array, 2), EFI_SUCCESS);
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);

  // With a count of 0 no record may be looked at, as these 8 bytes are too few to hold one, yet
  // the array is still freed.
  auto *Empty = PoolAlloc(8);
  EXPECT_EQ(FreeLoadOptions(static_cast<BOOT_LOAD_OPTION *>(Empty), 0), EFI_SUCCESS);
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
  EXPECT_EQ(FreeLoadOptions(nullptr, 3), EFI_NOT_FOUND);
}

TEST_F(LoadOptionTest, NameTables) {
  EXPECT_EQ(std::u16string(LoadOptionTypeNames[LOAD_OPTION_TYPE_BOOT]), u"Boot");
  EXPECT_EQ(std::u16string(LoadOptionTypeNames[LOAD_OPTION_TYPE_PLATFORM_RECOVERY]), u"PlatformRecovery");
  EXPECT_EQ(std::u16string(LoadOptionOrderNames[LOAD_OPTION_TYPE_SYSPREP]), u"SysPrepOrder");
  // Recovery options have no order variable, so the entry is null and has to be checked before it
  // is used as a string.
  EXPECT_EQ(LoadOptionOrderNames[LOAD_OPTION_TYPE_PLATFORM_RECOVERY], nullptr);
}

class LaunchCodeTest : public hostfw::PlatformTest {};

TEST_F(LaunchCodeTest, ExpandsOnlyAnExactTwoByteCode) {
  struct Case {
    const char *Name;
    std::vector<UINT8> Options;
    bool Expands;
  } Cases[] = {
      {"11 0F", {0x11, 0x0F}, true},
      {"F0 00", {0xF0, 0x00}, true},
      {"swapped 00 F0", {0x00, 0xF0}, false},
      {"three bytes", {0xF0, 0x00, 0x00}, false},
      {"0x0F10", {0x10, 0x0F}, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::memset(LaunchArguments, 0, sizeof LaunchArguments);
    // Filled with 0xEE so that stale bytes would show among the 32 that must read as zero after
    // the code.
    std::memset(&LaunchBlock, 0xEE, sizeof LaunchBlock);
    std::vector<UINT8> Options = C.Options;
    EFI_LOADED_IMAGE_PROTOCOL Image = {};
    Image.LoadOptions = Options.data();
    Image.LoadOptionsSize = UINT32(Options.size());
    ExpandLaunchCode(&Image);
    if (C.Expands) {
      // The two code bytes followed by 32 more make 34. LoadOptions now points at that block and
      // no longer at the caller's two bytes.
      ASSERT_EQ(Image.LoadOptionsSize, 34u);
      const UINT8 *Block = static_cast<const UINT8 *>(Image.LoadOptions);
      EXPECT_EQ(Block[0], C.Options[0]);
      EXPECT_EQ(Block[1], C.Options[1]);
      EXPECT_EQ(std::vector<UINT8>(Block + 2, Block + 34), std::vector<UINT8>(32, 0));
    } else {
      EXPECT_EQ(Image.LoadOptions, Options.data());
      EXPECT_EQ(Image.LoadOptionsSize, Options.size());
    }
    EXPECT_EQ(Options, C.Options);  // the caller's bytes never change
  }
  ExpandLaunchCode(nullptr);
  EFI_LOADED_IMAGE_PROTOCOL NoOptions = {};
  // The size alone would match a two-byte code, so the pointer has to be checked before the bytes
  // are read.
  NoOptions.LoadOptionsSize = 2;
  ExpandLaunchCode(&NoOptions);
  EXPECT_EQ(NoOptions.LoadOptions, nullptr);
}

}  // namespace
