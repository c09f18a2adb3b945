// The rest of the simulated platform: configuration tables and HOB lists, PCD
// protocols, resets, CMOS port I/O, the console, DXE Dispatch, the clock
// services and the failure injection every service shares.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/port_io.h"
#include "core/services.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"

namespace {

// Drives the remaining simulated services as a driver would, through the system table, located
// protocols and port I/O, and then compares the platform's records with the calls made. The
// fixture takes its table pointers from the platform, so each test starts with the HOB list and
// the DXE services table installed. Tests often set a value on the platform side and read it
// through the firmware interface, or the other way round. Failures armed with FailCall count from
// the moment they are armed, so the order of arming and calling matters.
constexpr EFI_GUID kTable = MakeGuid("11111111-2222-3333-4444-555555555555");
constexpr EFI_GUID kHob = MakeGuid("66666666-7777-8888-9999-AAAAAAAAAAAA");
constexpr EFI_GUID kSpace = MakeGuid("63826333-E603-4B1C-9EFA-081867C7E017");

class HostfwServicesTest : public hostfw::PlatformTest {
 protected:
  // The platform member belongs to the base class and is therefore built before these pointers are
  // read from it.
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
};

// Returns a copy of the table entries as they are now, so it has to be called again after each
// change.
std::vector<EFI_CONFIGURATION_TABLE> Tables(const EFI_SYSTEM_TABLE *st) {
  return {st->ConfigurationTable, st->ConfigurationTable + st->NumberOfTableEntries};
}

TEST_F(HostfwServicesTest, StartsWithHobListAndDxeServices) {
  auto tables = Tables(st);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_TRUE(GuidEquals(tables[0].VendorGuid, EFI_HOB_LIST_GUID));
  EXPECT_TRUE(GuidEquals(tables[1].VendorGuid, DXE_SERVICES_TABLE_GUID));
  EXPECT_EQ(tables[1].VendorTable, &platform.dxe.Table);
  // A HOB list begins with its handoff HOB, so the table pointer can be read as one directly.
  auto *phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(tables[0].VendorTable);
  EXPECT_EQ(phit->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(phit->BootMode, BOOT_WITH_FULL_CONFIGURATION);
}

TEST_F(HostfwServicesTest, InstallConfigurationTableAddsReplacesAndRemoves) {
  // Never read or set: only their two distinct addresses matter, as table pointers.
  int first, second;
  EXPECT_EQ(bs->InstallConfigurationTable(&kTable, &first), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, 3u);
  EXPECT_EQ(bs->InstallConfigurationTable(&kTable, &second), EFI_SUCCESS);
  // Installing under a known GUID replaces the pointer in place, so the count stays at 3 and the
  // entry keeps index 2.
  EXPECT_EQ(st->NumberOfTableEntries, 3u);
  EXPECT_EQ(Tables(st)[2].VendorTable, &second);
  // A null table removes the entry. Doing it again finds nothing to remove.
  EXPECT_EQ(bs->InstallConfigurationTable(&kTable, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(bs->InstallConfigurationTable(&kTable, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &first), EFI_INVALID_PARAMETER);

  platform.RemoveConfigurationTable(EFI_HOB_LIST_GUID);
  platform.RemoveConfigurationTable(DXE_SERVICES_TABLE_GUID);
  EXPECT_EQ(st->NumberOfTableEntries, 0u);
  // With the last entry gone, the array pointer is null too, not just the count zero.
  EXPECT_EQ(st->ConfigurationTable, nullptr);
}

// Walks a HOB list the way the PI standard lays it out.
std::vector<EFI_HOB_GENERIC_HEADER> Walk(const UINT8 *hob) {
  std::vector<EFI_HOB_GENERIC_HEADER> out;
  // The limit of 16 ends the walk even if a broken list has no end HOB.
  for (int i = 0; i < 16; ++i) {
    EFI_HOB_GENERIC_HEADER h;
    std::memcpy(&h, hob, sizeof h);
    out.push_back(h);
    // A length below the 8-byte header cannot lead to the next HOB, and 0 would loop on the spot.
    // The header is stored before this test, so the bad HOB or the end HOB is the last one
    // returned.
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h.HobLength < sizeof h) break;
    hob += h.HobLength;
  }
  return out;
}

TEST_F(HostfwServicesTest, HobListBuilderLaysOutPhitGuidHobsAndEnd) {
  auto *list = static_cast<UINT8 *>(platform.InstallHobList(
      hostfw::HobListBuilder().Phit(BOOT_ON_S4_RESUME).GuidHob(kHob, {1, 2, 3}).GuidHob(kTable, {})));
  EXPECT_EQ(platform.configTables.Find(EFI_HOB_LIST_GUID), list);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list) % 8, 0u);
  auto hobs = Walk(list);
  ASSERT_EQ(hobs.size(), 4u);
  EXPECT_EQ(hobs[0].HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(hobs[1].HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(hobs[1].HobLength, 32u);  // 24-byte header + 3 bytes, padded to 8
  EXPECT_EQ(hobs[2].HobLength, 24u);
  EXPECT_EQ(hobs[3].HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);

  auto *phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(list);
  EXPECT_EQ(phit->BootMode, BOOT_ON_S4_RESUME);
  // The handoff HOB is 56 bytes and the two GUID HOBs are 32 and 24, so the field points at the
  // end HOB, 112 bytes into the list.
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<uintptr_t>(list) + 56 + 32 + 24);
  EFI_GUID name;
  // The GUID follows the 8-byte generic header of the second HOB.
  std::memcpy(&name, list + 56 + 8, sizeof name);
  EXPECT_TRUE(GuidEquals(name, kHob));
  // The data starts after the 24 bytes of header and GUID, at offset 80, and holds 1, 2, 3.
  EXPECT_EQ(list[56 + 24], 1);
  EXPECT_EQ(list[56 + 26], 3);
}

TEST_F(HostfwServicesTest, HobListBuilderWritesABadLengthAsGiven) {
  auto *list = static_cast<UINT8 *>(
      platform.InstallHobList(hostfw::HobListBuilder().Phit(BOOT_WITH_FULL_CONFIGURATION).RawHob(
          EFI_HOB_TYPE_GUID_EXTENSION, 4, {0xEE})));
  auto hobs = Walk(list);
  // The walk stops at the second HOB because its length of 4 is below the header size, so the end
  // HOB has to be checked by offset.
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(hobs[1].HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(hobs[1].HobLength, 4u);
  EXPECT_EQ(list[56 + 8], 0xEE);
  // The end HOB still follows the bytes written.
  EXPECT_EQ(list[56 + 16], 0xFF);
  EXPECT_EQ(list[56 + 17], 0xFF);
}

TEST_F(HostfwServicesTest, PcdProtocolsReadTheTablesAndRecordWrites) {
  platform.SetPcdBool(547, true);
  platform.SetPcd32(631, 1920);
  // Tokens of this protocol are numbered within a token space, so the GUID is part of the key.
  platform.SetPiPcdBool(kSpace, 2, true);
  void *token = nullptr, *pi = nullptr;
  ASSERT_EQ(bs->LocateProtocol(&TOKEN_PCD_PROTOCOL_GUID, nullptr, &token), EFI_SUCCESS);
  ASSERT_EQ(bs->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &pi), EFI_SUCCESS);
  auto *pcd = static_cast<TOKEN_PCD_PROTOCOL *>(token);
  auto *piPcd = static_cast<EFI_PCD_PROTOCOL *>(pi);

  EXPECT_EQ(pcd->GetBool(547), TRUE);
  // A token that was never set reads as FALSE or 0 and raises no error.
  EXPECT_EQ(pcd->GetBool(619), FALSE);  // never set
  EXPECT_EQ(pcd->Get32(631), 1920u);
  EXPECT_EQ(pcd->Get32(632), 0u);
  EXPECT_EQ(piPcd->GetBool(&kSpace, 2), TRUE);
  EXPECT_EQ(piPcd->GetBool(&kTable, 2), FALSE);  // other token space

  EXPECT_EQ(pcd->SetBool(527, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(platform.pcd.GetBool(527));
  EXPECT_EQ(platform.pcd.BoolWrites(), (std::vector<std::pair<UINTN, bool>>{{527, true}}));
  // Only calls through the token protocol appear under this name. The reads through the other
  // protocol and through platform.pcd are not among them.
  EXPECT_EQ(platform.CallArgs("TokenPcd.GetBool"), (std::vector<std::string>{"547", "619"}));

  // The count of 1 means the next call, since the SetBool made above came before arming.
  platform.FailCall("TokenPcd.SetBool", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(pcd->SetBool(527, FALSE), EFI_DEVICE_ERROR);
  EXPECT_TRUE(platform.pcd.GetBool(527));  // a failed write changes nothing
}

TEST_F(HostfwServicesTest, EitherPcdProtocolCanBeLeftOut) {
  void *out = nullptr;
  // The two protocols are removed one at a time, which shows that each can be located without the
  // other.
  platform.pcd.RemoveTokenProtocol();
  EXPECT_EQ(bs->LocateProtocol(&TOKEN_PCD_PROTOCOL_GUID, nullptr, &out), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &out), EFI_SUCCESS);
  platform.pcd.RemovePiProtocol();
  EXPECT_EQ(bs->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &out), EFI_NOT_FOUND);
}

// A driver-side caller of ResetSystem, built like driver code: the reset
// has to unwind through an EFIAPI frame.
EFI_STATUS EFIAPI ResetFromDriverFrame(EFI_RUNTIME_SERVICES *rt, EFI_STATUS *reached) {
  // Does not return: the platform ends the call here, so the assignment below would show that
  // driver code ran on after a reset.
  rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  *reached = EFI_SUCCESS;
  return EFI_SUCCESS;
}

TEST_F(HostfwServicesTest, ResetEndsTheCallAndIsReturnedToTheTest) {
  // A value the driver frame never writes, so it can tell whether the code after the reset was
  // reached.
  EFI_STATUS reached = EFI_NOT_STARTED;
  void *inFlight = nullptr;
  // Left unfreed on purpose, as memory a driver still holds when the reset comes.
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &inFlight), EFI_SUCCESS);
  auto reset = hostfw::ExpectReset([&] { ResetFromDriverFrame(platform.RuntimeServices(), &reached); });
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->Type, EfiResetCold);
  EXPECT_EQ(reset->Status, EFI_SUCCESS);
  EXPECT_EQ(reached, EFI_NOT_STARTED);
  ASSERT_EQ(platform.resets.size(), 1u);
  EXPECT_EQ(platform.CallArgs("ResetSystem"), std::vector<std::string>{"Cold"});
  // Memory does not survive a reset: the block live then is no leak.
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

TEST_F(HostfwServicesTest, ExpectResetFailsWhenNoResetHappens) {
  std::optional<hostfw::PlatformReset> reset;
  // The variable is declared outside because the macro wraps the statement in a scope of its own.
  EXPECT_NONFATAL_FAILURE(reset = hostfw::ExpectReset([] {}), "expected a platform reset");
  EXPECT_FALSE(reset.has_value());
}

TEST_F(HostfwServicesTest, CmosBehindIndexAndDataPorts) {
  platform.SetCmos(0x41, 0x01);
  // The top bit of the index port is not part of the register number: 0x80 | 0x41 is 0xC1 and
  // still selects 0x41.
  IoWrite8(0x70, 0x80 | 0x41);  // NMI mask bit set: same register
  EXPECT_EQ(IoRead8(0x71), 0x01);
  IoWrite8(0x70, 0x10);
  IoWrite8(0x71, 0x5A);
  EXPECT_EQ(platform.cmos.Get(0x10), 0x5A);
  EXPECT_EQ(platform.cmos.Get(0x41), 0x01);
  using hostfw::PortAccess;
  // The log keeps the raw bytes, so the first write shows 0xC1 and not the register it selected.
  // Reads are logged with the value they returned.
  EXPECT_EQ(platform.cmos.Accesses(), (std::vector<PortAccess>{
                                          {0x70, 0xC1, true}, {0x71, 0x01, false}, {0x70, 0x10, true}, {0x71, 0x5A, true}}));
  UINT8 value = 0;
  // A port the platform does not simulate fails the test, and the read still returns 0xFF.
  EXPECT_NONFATAL_FAILURE(value = IoRead8(0x60), "port 0x60");
  EXPECT_EQ(value, 0xFF);
}

TEST_F(HostfwServicesTest, ConsoleCapturesOutputAndCountsClears) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = st->ConOut;
  EXPECT_EQ(out->OutputString(out, u"Booting\r\n"), EFI_SUCCESS);
  EXPECT_EQ(out->ClearScreen(out), EFI_SUCCESS);
  EXPECT_EQ(out->OutputString(out, u"again"), EFI_SUCCESS);
  // Clearing the screen is counted but does not erase the captured text, so earlier output can
  // still be checked.
  EXPECT_EQ(platform.console.Text(), "Booting\r\nagain");
  EXPECT_EQ(platform.console.ClearScreenCount, 1u);
  EXPECT_EQ(platform.CallCount("ConOut.ClearScreen"), 1u);
  EXPECT_TRUE(platform.handles.Has(st->ConsoleOutHandle, hostfw::kSimpleTextOutputProtocolGuid));

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = st->ConIn;
  EFI_INPUT_KEY key{};
  // With no key queued the call returns at once and does not wait.
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  platform.console.Keys.push_back({0, u'\r'});
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'\r');
}

TEST_F(HostfwServicesTest, DxeDispatchAnswersWhatTheTestChose) {
  // Until a test chooses an answer, Dispatch reports that it found nothing to do.
  EXPECT_EQ(platform.dxe.Table.Dispatch(), EFI_NOT_FOUND);
  platform.dxe.SetDispatchResult(EFI_SUCCESS);
  EXPECT_EQ(platform.dxe.Table.Dispatch(), EFI_SUCCESS);
  EFI_HANDLE appeared = nullptr;
  // A callback can change the platform during the call, here by adding a handle as a newly started
  // driver might, and its return value becomes the answer.
  platform.dxe.OnDispatch([&] {
    appeared = platform.AddHandle();
    return EFI_SUCCESS;
  });
  EXPECT_EQ(platform.dxe.Table.Dispatch(), EFI_SUCCESS);
  EXPECT_TRUE(platform.handles.IsValid(appeared));
  EXPECT_EQ(platform.CallCount("DxeServices.Dispatch"), 3u);
}

// Each armed failure counts its matching calls on its own: the third call
// fails although the second was answered by the other failure.
TEST_F(HostfwServicesTest, FailCallCountsMatchingCallsFromWhenArmed) {
  void *out = nullptr;
  bs->LocateProtocol(&TOKEN_PCD_PROTOCOL_GUID, nullptr, &out);  // before arming: not counted
  platform.FailCall("LocateProtocol", 3, EFI_DEVICE_ERROR);
  // The last argument limits this failure to calls with that GUID, while the one above counts
  // every LocateProtocol call.
  platform.FailCall("LocateProtocol", 1, EFI_ACCESS_DENIED, hostfw::GuidText(kTable));
  std::vector<EFI_STATUS> results;
  for (const EFI_GUID *g : {&TOKEN_PCD_PROTOCOL_GUID, &kTable, &TOKEN_PCD_PROTOCOL_GUID, &TOKEN_PCD_PROTOCOL_GUID})
    results.push_back(bs->LocateProtocol(g, nullptr, &out));
  // The first failure counts all four calls and strikes on the third. The second sees only the
  // kTable call, its first match, and strikes there. Both are then used up, so the fourth call
  // works.
  EXPECT_EQ(results, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_ACCESS_DENIED, EFI_DEVICE_ERROR, EFI_SUCCESS}));
  // Failed calls and the one made before arming are recorded too: 1 + 4.
  EXPECT_EQ(platform.CallCount("LocateProtocol"), 5u);

  // Unlike FailCall, this does not wear off after one hit, so it lasts until the failures are
  // cleared.
  platform.FailEveryCall("HandleProtocol", EFI_UNSUPPORTED);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(bs->HandleProtocol(platform.pcd.Handle(), &TOKEN_PCD_PROTOCOL_GUID, &out), EFI_UNSUPPORTED);
  platform.calls.ClearFailures();
  EXPECT_EQ(bs->HandleProtocol(platform.pcd.Handle(), &TOKEN_PCD_PROTOCOL_GUID, &out), EFI_SUCCESS);
}

TEST_F(HostfwServicesTest, StallAndMonotonicCountMoveOnlyThePlatformsState) {
  EXPECT_EQ(bs->Stall(250), EFI_SUCCESS);
  EXPECT_EQ(bs->Stall(50), EFI_SUCCESS);
  // The stalls are added up in the simulated clock: 250 + 50.
  EXPECT_EQ(platform.clock.StalledMicroseconds, 300u);
  UINT64 first = 0, second = 0;
  EXPECT_EQ(bs->GetNextMonotonicCount(&first), EFI_SUCCESS);
  EXPECT_EQ(bs->GetNextMonotonicCount(&second), EFI_SUCCESS);
  // Only the step of 1 is checked, so the starting value is left open.
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(bs->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.CallArgs("Stall"), (std::vector<std::string>{"250", "50"}));
}

}  // namespace
