// Driver entry, the start-up lookups and the service layer every other unit
// leans on: configuration tables, HOBs, PCD values and whole-variable reads.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "entry/driver_entry.h"
#include "core/platform_config.h"
#include "core/pool.h"
#include "core/recovery_launch_guid.h"
#include "core/services.h"
#include "core/variable.h"
#include "core/vendor_guids.h"
#include "hostfw/platform_test.h"
#include "loadopt/launch_code.h"
#include "uefi/guids.h"
#include "uefi/hob.h"
#include "uefi/protocols/hii_database.h"
#include "uefi/protocols/hii_string.h"
#include "uefi/protocols/token_pcd.h"

namespace {

// Starts the driver on a fake platform and checks what its entry point leaves behind, then tests
// the lookups that the rest of the driver builds on. Entry tests call StartDriver and inspect the
// driver's globals and the protocol on its image handle; service tests only attach the driver and
// then change the platform's tables, HOBs, PCDs or variables. The HOB list and the PCD protocol
// are cached in the driver once found, so the order of platform changes and lookups matters.
constexpr EFI_GUID kTableA = MakeGuid("0D2B8C6A-0000-4000-8000-00000000000A");
constexpr EFI_GUID kTableB = MakeGuid("0D2B8C6A-0000-4000-8000-00000000000B");

class DriverEntryTest : public hostfw::PlatformTest {};

TEST_F(DriverEntryTest, InstallsTheProtocolOnItsOwnImageHandle) {
  std::memset(LaunchArguments, 0x77, sizeof LaunchArguments);
  std::memset(&LaunchBlock, 0x77, sizeof LaunchBlock);
  int HiiStringStandIn = 0, HiiDatabaseStandIn = 0;
  EFI_HANDLE Hii = platform.AddHandle();
  platform.InstallProtocol(Hii, EFI_HII_STRING_PROTOCOL_GUID, &HiiStringStandIn);
  platform.InstallProtocol(Hii, EFI_HII_DATABASE_PROTOCOL_GUID, &HiiDatabaseStandIn);

  ASSERT_EQ(platform.StartDriver(), EFI_SUCCESS);

  EXPECT_EQ(::ImageHandle, platform.ImageHandle());
  EXPECT_EQ(::SystemTable, platform.SystemTable());
  EXPECT_EQ(::BootServices, platform.BootServices());
  EXPECT_EQ(::RuntimeServices, platform.RuntimeServices());
  EXPECT_EQ(static_cast<void *>(HiiString), &HiiStringStandIn);
  EXPECT_EQ(static_cast<void *>(HiiDatabase), &HiiDatabaseStandIn);
  EXPECT_NE(DxeServices, nullptr);
  EXPECT_EQ(std::vector<UINT8>(LaunchArguments, LaunchArguments + 32), std::vector<UINT8>(32, 0));
  const UINT8 *Block = reinterpret_cast<const UINT8 *>(&LaunchBlock);
  EXPECT_EQ(std::vector<UINT8>(Block, Block + sizeof LaunchBlock), std::vector<UINT8>(34, 0));

  auto *Protocol =
      static_cast<RECOVERY_LAUNCH_PROTOCOL *>(platform.handles.Interface(platform.ImageHandle(), RECOVERY_LAUNCH_GUID));
  ASSERT_NE(Protocol, nullptr);
  ASSERT_NE(Protocol->LaunchRecovery, nullptr);
  // The zero word that follows the function in the driver's storage.
  UINT64 Following;
  std::memcpy(&Following, reinterpret_cast<UINT8 *>(Protocol) + 8, 8);
  EXPECT_EQ(Following, 0u);
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

TEST_F(DriverEntryTest, StartsWithoutOptionalServices) {
  platform.RemoveConfigurationTable(DXE_SERVICES_TABLE_GUID);
  ASSERT_EQ(platform.StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(HiiString, nullptr);
  EXPECT_EQ(HiiDatabase, nullptr);
  EXPECT_EQ(DxeServices, nullptr);
  EXPECT_NE(platform.handles.Interface(platform.ImageHandle(), RECOVERY_LAUNCH_GUID), nullptr);
}

TEST_F(DriverEntryTest, ReturnsAFailedInstallUnchanged) {
  platform.FailCall("InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(platform.StartDriver(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(platform.handles.Interface(platform.ImageHandle(), RECOVERY_LAUNCH_GUID), nullptr);
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

class ServicesTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }
};

TEST_F(ServicesTest, ConfigurationTableLookup) {
  int A = 0, B1 = 0;
  platform.AddConfigurationTable(kTableA, &A);
  platform.AddConfigurationTable(kTableB, &B1);
  // Starts out pointing at the wrong table, so a lookup that forgot to store its result would be
  // noticed.
  VOID *Table = &A;
  EXPECT_EQ(FindConfigurationTable(&kTableB, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &B1);

  EFI_SYSTEM_TABLE *System = platform.SystemTable();
  const UINTN Entries = System->NumberOfTableEntries;
  // The entries remain in memory but the count hides them, so the lookup has to go by the count.
  System->NumberOfTableEntries = 0;
  Table = &A;
  EXPECT_EQ(FindConfigurationTable(&kTableA, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
  // With the count restored, the next search walks real entries and fails because none of them
  // matches.
  System->NumberOfTableEntries = Entries;
  EXPECT_EQ(FindConfigurationTable(&EFI_GLOBAL_VARIABLE, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
}

TEST_F(ServicesTest, GuidHobWalk) {
  hostfw::HobListBuilder List;
  // kTableB appears twice with different data, so the byte that is read tells which of the two was
  // found.
  List.Phit(BOOT_WITH_FULL_CONFIGURATION).GuidHob(kTableA, {1, 2, 3}).GuidHob(kTableB, {4}).GuidHob(kTableB, {5});
  const UINT8 *Start = static_cast<const UINT8 *>(platform.InstallHobList(List));
  const UINT8 *Hob = static_cast<const UINT8 *>(FindGuidHob(&kTableB));
  ASSERT_NE(Hob, nullptr);
  EXPECT_EQ(Hob[sizeof(EFI_HOB_GUID_TYPE)], 4);  // the first of the two
  // The walk moves its own pointer, not the cached start of the list.
  EXPECT_EQ(FindHobList(), Start);
  EXPECT_EQ(FindGuidHob(&EFI_GLOBAL_VARIABLE), nullptr);
}

TEST_F(ServicesTest, GuidHobWalkStopsAtAMalformedHob) {
  hostfw::HobListBuilder List;
  // A length of 4 is less than the 8-byte HOB header, so there is no sound way to step to the next
  // HOB. The walk gives up, although kTableA follows.
  List.Phit(BOOT_WITH_FULL_CONFIGURATION).RawHob(EFI_HOB_TYPE_GUID_EXTENSION, 4).GuidHob(kTableA, {1});
  platform.InstallHobList(List);
  EXPECT_EQ(FindGuidHob(&kTableA), nullptr);
}

TEST_F(ServicesTest, GuidHobTooShortForItsNameIsWalkedOver) {
  hostfw::HobListBuilder List;
  // 16 bytes hold the 8-byte header and half a GUID. Comparing a full GUID would read into the
  // next HOB, but the length is still good for stepping over this one.
  List.RawHob(EFI_HOB_TYPE_GUID_EXTENSION, 16, std::vector<UINT8>(8, 0xFF)).GuidHob(kTableA, {9});
  platform.InstallHobList(List);
  const UINT8 *Hob = static_cast<const UINT8 *>(FindGuidHob(&kTableA));
  ASSERT_NE(Hob, nullptr);
  EXPECT_EQ(Hob[sizeof(EFI_HOB_GUID_TYPE)], 9);
}

TEST_F(ServicesTest, NoHobListMeansNoHob) {
  platform.RemoveConfigurationTable(EFI_HOB_LIST_GUID);
  EXPECT_EQ(FindHobList(), nullptr);
  EXPECT_EQ(FindGuidHob(&kTableA), nullptr);
}

TEST_F(ServicesTest, HobListIsLookedUpOnceFound) {
  VOID *List = FindHobList();
  EXPECT_NE(List, nullptr);
  platform.RemoveConfigurationTable(EFI_HOB_LIST_GUID);
  EXPECT_EQ(FindHobList(), List);  // the cache outlives the table entry
}

TEST_F(ServicesTest, PcdValuesAndTheirAbsence) {
  platform.SetPcdBool(547, true);
  platform.SetPcd32(631, 1280);
  platform.SetPiPcdBool(PLATFORM_TOKEN_SPACE_GUID, 2, true);
  EXPECT_TRUE(PcdGetBool(PLATFORM_SETTING::COLD_RESET_GATE_OFF));
  EXPECT_FALSE(PcdGetBool(PLATFORM_SETTING::ENCRYPTED_BOOT_MODE_ENABLE));
  EXPECT_EQ(PcdGet32(PLATFORM_SETTING::PREFERRED_HORIZONTAL_RESOLUTION), 1280u);
  EXPECT_EQ(PcdGet32(PLATFORM_SETTING::PREFERRED_VERTICAL_RESOLUTION), 0u);
  EXPECT_TRUE(PiPcdGetBool(PLATFORM_SETTING::MEMORY_TYPE_RESET_PERMIT));
  EXPECT_EQ(PcdSetBool(PLATFORM_SETTING::USB_HOSTS_CONNECTED, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(platform.pcd.GetBool(527));
}

TEST_F(ServicesTest, WithoutPcdProtocolsEveryValueIsZero) {
  platform.SetPcdBool(547, true);
  platform.SetPcd32(631, 1280);
  platform.pcd.RemoveTokenProtocol();
  platform.pcd.RemovePiProtocol();
  EXPECT_FALSE(PcdGetBool(PLATFORM_SETTING::COLD_RESET_GATE_OFF));
  EXPECT_EQ(PcdGet32(PLATFORM_SETTING::PREFERRED_HORIZONTAL_RESOLUTION), 0u);
  EXPECT_FALSE(PiPcdGetBool(PLATFORM_SETTING::MEMORY_TYPE_RESET_PERMIT));
  EXPECT_EQ(PcdSetBool(PLATFORM_SETTING::USB_HOSTS_CONNECTED, TRUE), EFI_NOT_FOUND);
}

TEST_F(ServicesTest, PcdLookupIsCachedAndRetriedAfterAFailure) {
  // Only the first lookup fails. Caching that null would leave the driver without PCD values for
  // good, so the second call must search again.
  platform.FailCall("LocateProtocol", 1, EFI_NOT_FOUND);
  EXPECT_EQ(LocatePcdProtocol(), nullptr);
  TOKEN_PCD_PROTOCOL *Found = LocatePcdProtocol();
  ASSERT_NE(Found, nullptr);
  const size_t Lookups = platform.CallCount("LocateProtocol");
  EXPECT_EQ(LocatePcdProtocol(), Found);
  // The unchanged count shows that the repeated call was answered from the cache.
  EXPECT_EQ(platform.CallCount("LocateProtocol"), Lookups);
  EXPECT_NE(LocatePiPcdProtocol(), nullptr);
}

class ReadVariableAllocTest : public ServicesTest {};

constexpr EFI_GUID kSampleVendor = MakeGuid("3C1F6B52-8E0A-4D57-9B2E-6A41D07C95F3");

TEST_F(ReadVariableAllocTest, ReadsTheWholeVariable) {
  platform.SetVariable(u"Sample", kSampleVendor, 7, {1, 2, 3, 4, 5});
  VOID *Value = nullptr;
  UINTN Size = 0;
  ASSERT_EQ(ReadVariableAlloc(u"Sample", &kSampleVendor, &Value, &Size), EFI_SUCCESS);
  ASSERT_EQ(Size, 5u);
  EXPECT_EQ(std::vector<UINT8>(static_cast<UINT8 *>(Value), static_cast<UINT8 *>(Value) + 5),
            (std::vector<UINT8>{1, 2, 3, 4, 5}));
  const hostfw::Allocation *Block = platform.pool.Find(Value);
  ASSERT_NE(Block, nullptr);
  // The buffer is pool memory of this type, and it belongs to the caller, who frees it with
  // PoolFree.
  EXPECT_EQ(Block->Type, EfiBootServicesData);
  PoolFree(Value);
  // Without a size location the read works the same.
  ASSERT_EQ(ReadVariableAlloc(u"Sample", &kSampleVendor, &Value, nullptr), EFI_SUCCESS);
  PoolFree(Value);
}

TEST_F(ReadVariableAllocTest, FailuresLeaveNoBuffer) {
  platform.SetVariable(u"Sample", kSampleVendor, 7, {1, 2, 3});
  struct Case {
    const char *Name;
    const CHAR16 *Variable;
    // Which allocation fails, 0 for none.
    int FailAllocation;
    int FailGetVariable;  // which call, 0 none
    EFI_STATUS Expected;
    // The size is stored only once a buffer exists. A failed query or allocation leaves 0, while a
    // failed second read leaves the 3 bytes that the query reported.
    UINTN ExpectedSize;
  } Cases[] = {
      {"missing", u"Absent", 0, 0, EFI_NOT_FOUND, 0},
      {"size query fails", u"Sample", 0, 1, EFI_DEVICE_ERROR, 0},
      {"no pool", u"Sample", 1, 0, EFI_OUT_OF_RESOURCES, 0},
      {"second read fails", u"Sample", 0, 2, EFI_DEVICE_ERROR, 3},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.FailAllocation) platform.FailAllocation(C.FailAllocation);
    if (C.FailGetVariable) platform.FailCall("GetVariable", C.FailGetVariable, EFI_DEVICE_ERROR);
    // A junk pointer and a size of 99 show that both outputs are reset on failure instead of
    // keeping the caller's values.
    VOID *Value = reinterpret_cast<VOID *>(0x1);
    UINTN Size = 99;
    EXPECT_EQ(ReadVariableAlloc(C.Variable, &kSampleVendor, &Value, &Size), C.Expected);
    EXPECT_EQ(Value, nullptr);
    EXPECT_EQ(Size, C.ExpectedSize);
    // Matters most for the failed second read, where the buffer was already allocated and must be
    // freed again.
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
    // Drops any failure still pending, so that it cannot strike in the next case.
    platform.calls.ClearFailures();
  }
}

}  // namespace
