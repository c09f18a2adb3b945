// The simulated platform's tables: complete, loud where not simulated, with
// headers a driver can check, and the driver's module state reset per test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/services.h"
#include "hostfw/byte_services.h"
#include "hostfw/platform_test.h"

namespace {

using hostfw::PlatformTest;

// There is no SetUp here: a test that needs the driver's globals calls AttachDriver or StartDriver
// itself.
class HostfwTablesTest : public PlatformTest {};

// Offsets of the NULL pointer members from `first` on, leaving out `skip`.
template <typename Table>
std::vector<size_t> NullMembers(const Table &table, size_t first, size_t skip = 0) {
  std::vector<size_t> nulls;
  const auto *base = reinterpret_cast<const UINT8 *>(&table);
  // Walks the table in pointer-sized steps, so everything from `first` on must be pointers at
  // pointer-aligned offsets; a smaller member in between would be read as part of one.
  for (size_t offset = first; offset < sizeof(Table); offset += sizeof(void *)) {
    void *member;
    // Copying the bytes reads a function pointer member as void * without casting the member's own
    // type.
    std::memcpy(&member, base + offset, sizeof member);
    if (member == nullptr && offset != skip) nulls.push_back(offset);
  }
  return nulls;
}

TEST_F(HostfwTablesTest, EveryServiceMemberIsFilled) {
  const size_t afterHeader = sizeof(EFI_TABLE_HEADER);
  // Reserved is no service, so its NULL is passed over. Comparing with an empty list makes a
  // failure print the offsets that were left NULL.
  EXPECT_EQ(NullMembers(*platform.BootServices(), afterHeader, offsetof(EFI_BOOT_SERVICES, Reserved)),
            std::vector<size_t>{});
  EXPECT_EQ(NullMembers(*platform.RuntimeServices(), afterHeader), std::vector<size_t>{});
  EXPECT_EQ(NullMembers(platform.dxe.Table, afterHeader), std::vector<size_t>{});
  // The PCD and console protocols have no table header, so the walk starts at 0.
  EXPECT_EQ(NullMembers(platform.pcd.Token, 0), std::vector<size_t>{});
  EXPECT_EQ(NullMembers(platform.pcd.Pi, 0), std::vector<size_t>{});
  EXPECT_EQ(NullMembers(platform.console.Out, 0), std::vector<size_t>{});
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  EXPECT_EQ(st->BootServices, platform.BootServices());
  EXPECT_EQ(st->RuntimeServices, platform.RuntimeServices());
  EXPECT_NE(st->ConOut, nullptr);
  EXPECT_NE(st->ConIn, nullptr);
}

TEST_F(HostfwTablesTest, UnsimulatedMemberFailsTheTestAndAnswersUnsupported) {
  EFI_STATUS status = 0;
  // The macro catches the failure that the call raises and checks that its message contains the
  // text; without it this test would fail itself. The status is still assigned and can be checked
  // afterwards.
  EXPECT_NONFATAL_FAILURE(status = platform.BootServices()->ExitBootServices(platform.ImageHandle(), 0),
                          "ExitBootServices is not simulated");
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_NONFATAL_FAILURE(status = platform.RuntimeServices()->GetTime(nullptr, nullptr), "GetTime is not simulated");
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_NONFATAL_FAILURE(platform.pcd.Token.Get8(), "TokenPcd.Get8 is not simulated");
  EXPECT_NONFATAL_FAILURE(platform.dxe.Table.Trust(), "DxeServices.Trust is not simulated");
  // Refused calls are recorded too, in order. PCD and DXE calls carry their table's name in front,
  // boot and runtime services do not.
  EXPECT_EQ(platform.calls.Sequence(),
            (std::vector<std::string>{"ExitBootServices", "GetTime", "TokenPcd.Get8", "DxeServices.Trust"}));
}

TEST_F(HostfwTablesTest, HeadersCarrySignatureRevisionAndValidCrc) {
  // Recomputes the CRC as a driver would: over HeaderSize bytes, with the CRC field as zero. The
  // work is done on a copy because clearing the field in place would spoil the live table.
  auto crcHolds = [](EFI_TABLE_HEADER hdr, const void *table) {
    std::vector<UINT8> copy(static_cast<const UINT8 *>(table), static_cast<const UINT8 *>(table) + hdr.HeaderSize);
    std::memset(copy.data() + offsetof(EFI_TABLE_HEADER, CRC32), 0, 4);
    return hostfw::Crc32(copy.data(), copy.size()) == hdr.CRC32;
  };
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(platform.BootServices()->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(platform.RuntimeServices()->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  // The major version is in the upper 16 bits and the minor in the lower: 2 and 0x46, which is 70.
  EXPECT_EQ(st->Hdr.Revision, 0x00020046u);
  EXPECT_TRUE(crcHolds(st->Hdr, st));

  // Changing the revision alters all three headers, so each CRC has to be computed anew.
  platform.SetRevision(0x0001000A);
  EXPECT_EQ(st->Hdr.Revision, 0x0001000Au);
  EXPECT_EQ(platform.BootServices()->Hdr.Revision, 0x0001000Au);
  EXPECT_TRUE(crcHolds(st->Hdr, st));
  EXPECT_TRUE(crcHolds(platform.BootServices()->Hdr, platform.BootServices()));
  EXPECT_TRUE(crcHolds(platform.RuntimeServices()->Hdr, platform.RuntimeServices()));

  // The configuration table's address and count are system table fields, so adding an entry also
  // outdates its CRC. Here st is merely a convenient address to register.
  platform.AddConfigurationTable(MakeGuid("11111111-2222-3333-4444-555555555555"), st);
  EXPECT_TRUE(crcHolds(st->Hdr, st));
}

TEST_F(HostfwTablesTest, Crc32MatchesTheStandardCheckValue) {
  EXPECT_EQ(hostfw::Crc32("123456789", 9), 0xCBF43926u);
  UINT32 crc = 0;
  EXPECT_EQ(platform.BootServices()->CalculateCrc32("123456789", 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);
  // A length of 0 is refused, even with valid pointers.
  EXPECT_EQ(platform.BootServices()->CalculateCrc32("1", 0, &crc), EFI_INVALID_PARAMETER);
}

TEST_F(HostfwTablesTest, AttachDriverSetsTheFourReferencesOnly) {
  platform.AttachDriver();
  EXPECT_EQ(::ImageHandle, platform.ImageHandle());
  EXPECT_EQ(::SystemTable, platform.SystemTable());
  EXPECT_EQ(::BootServices, platform.BootServices());
  EXPECT_EQ(::RuntimeServices, platform.RuntimeServices());
  // Attaching runs none of the driver's start-up: DxeServices is not looked up and no service call
  // is recorded.
  EXPECT_EQ(DxeServices, nullptr);
  EXPECT_TRUE(platform.calls.All().empty());
}

TEST_F(HostfwTablesTest, StartDriverBeginsFromLoadTimeState) {
  // Only the address is used, as a non-null mark of leftover state; nothing may dereference it.
  int stale;
  PcdProtocolCache = reinterpret_cast<TOKEN_PCD_PROTOCOL *>(&stale);
  HobListCache = &stale;
  DxeServices = reinterpret_cast<EFI_DXE_SERVICES *>(&stale);
  // The start-up must clear both caches and replace the planted DxeServices with the platform's
  // table.
  EXPECT_EQ(platform.StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(::SystemTable, platform.SystemTable());
  EXPECT_EQ(PcdProtocolCache, nullptr);
  EXPECT_EQ(HobListCache, nullptr);
  EXPECT_EQ(DxeServices, &platform.dxe.Table);  // found again by the start-up
}

// A plain TEST, because the fixture would keep a platform alive throughout, and this test needs
// moments without one.
TEST(HostfwLifetime, ConstructionReturnsDriverStateToLoadTime) {
  int stale;
  {
    hostfw::Platform platform;
    platform.AttachDriver();
    PiPcdProtocolCache = reinterpret_cast<EFI_PCD_PROTOCOL *>(&stale);
  }
  // The inner platform is gone, and its destructor has taken the driver's references back.
  EXPECT_EQ(::BootServices, nullptr);
  // Planted while no platform exists, so only the constructor on the next line can be what clears
  // it.
  PiPcdProtocolCache = reinterpret_cast<EFI_PCD_PROTOCOL *>(&stale);
  hostfw::Platform platform;
  EXPECT_EQ(PiPcdProtocolCache, nullptr);
}

}  // namespace
