// The cold-reset gate before a recovery start: which drives count as having
// locking enabled, and the F11ColdReset mark that turns the first request into
// a cold reset and lets the next one boot.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/platform_config.h"
#include "core/vendor_guids.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "recovery/cold_reset_gate.h"
#include "recovery/tcg_discovery.h"
#include "uefi/protocols/storage_security_command.h"

namespace {

using hostfw::Level0Discovery;
using Bytes = std::vector<UINT8>;

// Drives AnyDriveLockingEnabled and ApplyColdResetGate on a fake platform whose drives, variables,
// tokens and failures each test sets up. The drive tests pin down which discovery answers count as
// locking; the gate tests then follow a request through the drive walk, the mark read, the token
// read, the mark write, its read-back and the reset, using call counts to show where it stopped.
// The variable store lives as long as the fixture's platform, so consecutive gate calls within one
// test act as consecutive requests. Calls expected to reset go through hostfw::ExpectReset; the
// others are made directly.
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

class ColdResetGateTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }

  // Looks into the fake store without passing through the GetVariable service, so checking the
  // mark does not disturb the GetVariable counts below. An absent mark is nullopt, which differs
  // from a mark with no bytes.
  std::optional<Bytes> Mark() const { return platform.GetVariable(COLD_RESET_MARK_NAME, VENDOR_VARIABLE_GUID); }
  // Also bypasses the counted service: a mark planted here adds nothing to the SetVariable count.
  void SetMark(Bytes Data, UINT32 Attributes = kNvBs) {
    platform.SetVariable(COLD_RESET_MARK_NAME, VENDOR_VARIABLE_GUID, Attributes, std::move(Data));
  }
  // Counts over all drives together; securityDevices.Receives gives the calls that reached one
  // drive.
  size_t Receives() const { return platform.CallCount("StorageSecurity.ReceiveData"); }
};

// Params describes the drive and Locking is the expected verdict. Name becomes part of the test's
// name, so it must be unique and hold only characters that gtest accepts there.
struct DriveCase {
  const char *Name;
  hostfw::SecurityDeviceSpec Params;
  bool Locking;
};
// Makes gtest print the case name in a failure instead of a dump of the structure's bytes.
void PrintTo(const DriveCase &C, std::ostream *Out) { *Out << C.Name; }

class DriveLockingTest : public ColdResetGateTest, public ::testing::WithParamInterface<DriveCase> {};

TEST_P(DriveLockingTest, DecidesFromTheSubsystemAndTheLockingFlags) {
  platform.securityDevices.AddDrive(GetParam().Params);
  EXPECT_EQ(AnyDriveLockingEnabled(), GetParam().Locking ? TRUE : FALSE);
}

// The default protocol list holds 0x01, the TCG protocol, so a case about a drive without TCG has
// to pass its own list.
hostfw::SecurityDeviceSpec Drive(const Level0Discovery &Discovery,
                                 Bytes ProtocolList = hostfw::SupportedProtocols({0x00, 0x01})) {
  return {.ProtocolList = std::move(ProtocolList), .Discovery = Discovery.Build()};
}

// Locking needs both bit 0x01 (supported) and bit 0x02 (enabled): 0x03 and 0x07 count, 0x01 or
// 0x02 alone do not. The drive must also report one of the accepted subsystems, in either order
// with the locking descriptor, as the Opalite row shows. Descriptors that are too short are
// ignored: a Pyrite V2 one of 15, or a locking one with 4 data bytes, which with its 4-byte header
// makes 8 of the 16 needed.
INSTANTIATE_TEST_SUITE_P(
    Drives, DriveLockingTest,
    ::testing::Values(
        DriveCase{"LockingSupportedOnly", Drive(Level0Discovery().Ssc(FEATURE_OPAL_V2).Locking(0x01)), false},
        DriveCase{"LockingEnabled", Drive(Level0Discovery().Ssc(FEATURE_OPAL_V2).Locking(0x03)), true},
        DriveCase{"EnabledAndLocked", Drive(Level0Discovery().Ssc(FEATURE_OPAL_V2).Locking(0x07)), true},
        DriveCase{"EnabledWithoutSupported", Drive(Level0Discovery().Ssc(FEATURE_OPAL_V2).Locking(0x02)), false},
        DriveCase{"OpalV1", Drive(Level0Discovery().Ssc(FEATURE_OPAL_V1).Locking(0x03)), true},
        DriveCase{"Opalite", Drive(Level0Discovery().Locking(0x03).Ssc(FEATURE_OPALITE)), true},
        DriveCase{"PyriteV1", Drive(Level0Discovery().Ssc(FEATURE_PYRITE_V1).Locking(0x03)), true},
        DriveCase{"PyriteV2", Drive(Level0Discovery().Ssc(FEATURE_PYRITE_V2).Locking(0x03)), true},
        DriveCase{"ShortPyriteV2", Drive(Level0Discovery().Ssc(FEATURE_PYRITE_V2, 15).Locking(0x03)), false},
        DriveCase{"EnterpriseOnly", Drive(Level0Discovery().Ssc(hostfw::kEnterpriseFeature).Locking(0x03)), false},
        DriveCase{"NoLockingDescriptor", Drive(Level0Discovery().Ssc(FEATURE_OPAL_V2)), false},
        DriveCase{"LockingDescriptorShorterThan16",
                  Drive(Level0Discovery().Ssc(FEATURE_OPAL_V2).Feature(FEATURE_LOCKING, {0x03, 0, 0, 0})), false},
        DriveCase{"TcgProtocolNotListed",
                  Drive(Level0Discovery().Ssc(FEATURE_OPAL_V2).Locking(0x03), hostfw::SupportedProtocols({0x00})),
                  false},
        DriveCase{"TcgListedPastA504Count",
                  Drive(Level0Discovery().Ssc(FEATURE_OPAL_V2).Locking(0x03),
                        hostfw::SupportedProtocols(Bytes(504, 0x00), 0xFFFF)),
                  false},
        DriveCase{"NoBlockIo",
                  {.Discovery = Level0Discovery().Ssc(FEATURE_OPAL_V2).Locking(0x03).Build(), .BlockIo = false},
                  false},
        DriveCase{"DiscoveryAborted", {}, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(ColdResetGateTest, EachDeviceIsAskedWithItsOwnMediaIdThreeTimes) {
  // A media id of 9 shows that the value comes from this drive's Block I/O media.
  const EFI_HANDLE Drive = platform.securityDevices.AddDrive(
      {.Discovery = Level0Discovery().Ssc(FEATURE_OPAL_V2).Locking(0x03).Build(), .MediaId = 9});
  EXPECT_TRUE(AnyDriveLockingEnabled());
  const auto &Calls = platform.securityDevices.Receives(Drive);
  ASSERT_EQ(Calls.size(), 3u);
  for (const hostfw::SecurityReceiveCall &Call : Calls) EXPECT_EQ(Call.MediaId, 9u);
  // The order matters: the protocol list comes first, and only a drive that lists TCG is worth the
  // two Level 0 reads.
  EXPECT_EQ(platform.CallArgs("StorageSecurity.ReceiveData"),
            (std::vector<std::string>{hostfw::kProtocolListReceive, hostfw::kLevel0Receive, hostfw::kLevel0Receive}));
}

// The drives are walked in the order they are added. Receive calls 1 and 2 reach Failing and call
// 3 is the injected error; Unlocked then takes three and Locking the last three, which ends the
// walk.
TEST_F(ColdResetGateTest, TheWalkSkipsFailingDevicesAndStopsAtTheFirstMatch) {
  const EFI_HANDLE NoBlockIo = platform.securityDevices.AddDrive(
      {.Discovery = Level0Discovery().Ssc(FEATURE_OPAL_V2).Locking(0x03).Build(), .BlockIo = false});
  // Would match on its own, so only the injected failure makes the walk go past it.
  const EFI_HANDLE Failing = platform.securityDevices.AddTcgDrive(FEATURE_OPAL_V2, 0x03);
  const EFI_HANDLE Unlocked = platform.securityDevices.AddTcgDrive(FEATURE_OPAL_V2, 0x01);
  const EFI_HANDLE Locking = platform.securityDevices.AddTcgDrive(FEATURE_PYRITE_V2, 0x03);
  // Would match as well; that it receives nothing proves that the walk ended at Locking.
  const EFI_HANDLE After = platform.securityDevices.AddTcgDrive(FEATURE_OPAL_V2, 0x03);
  // The failing drive's third receive fails before it reaches the drive.
  platform.FailCall("StorageSecurity.ReceiveData", 3, EFI_DEVICE_ERROR);

  EXPECT_TRUE(AnyDriveLockingEnabled());
  // Without Block I/O there is no media id to send, so the drive is given up before the first
  // receive.
  EXPECT_EQ(platform.securityDevices.Receives(NoBlockIo).size(), 0u);
  EXPECT_EQ(platform.securityDevices.Receives(Failing).size(), 2u);
  EXPECT_EQ(platform.securityDevices.Receives(Unlocked).size(), 3u);
  EXPECT_EQ(platform.securityDevices.Receives(Locking).size(), 3u);
  EXPECT_EQ(platform.securityDevices.Receives(After).size(), 0u);
}

TEST_F(ColdResetGateTest, NoStorageSecurityAtAllLeavesAnOldMarkAlone) {
  SetMark({0x00});
  // With no drive to ask, the gate returns before it reads the mark or the token.
  ApplyColdResetGate();
  EXPECT_EQ(Mark(), Bytes{0x00});
  EXPECT_EQ(platform.CallCount("GetVariable"), 0u);
  EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
  EXPECT_EQ(platform.CallCount("TokenPcd.GetBool"), 0u);

  // Nor when the firmware cannot list the handles.
  platform.securityDevices.AddTcgDrive(FEATURE_OPAL_V2, 0x03);
  // The drive added above would lead to a reset, so the untouched mark and the zero receives come
  // from the failed handle search alone.
  platform.FailCall("LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES);
  ApplyColdResetGate();
  EXPECT_EQ(Mark(), Bytes{0x00});
  EXPECT_EQ(Receives(), 0u);
}

// Locking that is supported but not enabled ends the gate as early as having no drive does.
TEST_F(ColdResetGateTest, AnUnlockedDriveTouchesNoVariable) {
  platform.securityDevices.AddTcgDrive(FEATURE_OPAL_V2, 0x01);
  ApplyColdResetGate();
  EXPECT_EQ(platform.CallCount("GetVariable"), 0u);
  EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
  EXPECT_TRUE(platform.resets.empty());
}

TEST_F(ColdResetGateTest, FirstRequestResetsColdAndTheNextOneBoots) {
  platform.securityDevices.AddTcgDrive(FEATURE_OPAL_V2, 0x07);

  // Real firmware does not return from a reset, so the call is wrapped and the request is handed
  // back for inspection.
  const auto Reset = hostfw::ExpectReset([] { ApplyColdResetGate(); });
  ASSERT_TRUE(Reset.has_value());
  EXPECT_EQ(Reset->Type, EfiResetCold);
  EXPECT_EQ(Reset->Status, EFI_SUCCESS);
  EXPECT_TRUE(Reset->Data.empty());
  const hostfw::Variable *Written = platform.variables.Find(COLD_RESET_MARK_NAME, VENDOR_VARIABLE_GUID);
  ASSERT_NE(Written, nullptr);
  // Non-volatile is essential: a volatile mark would vanish in the reset, and the next request
  // would reset again.
  EXPECT_EQ(Written->Attributes, kNvBs);
  EXPECT_EQ(Written->Data, Bytes{0x00});
  EXPECT_EQ(platform.CallArgs("TokenPcd.GetBool"), std::vector<std::string>{"547"});

  // After the reset: the mark is found, removed, and the boot goes on.
  ApplyColdResetGate();
  EXPECT_EQ(Mark(), std::nullopt);
  // Still the one reset from the first request; the second added none.
  EXPECT_EQ(platform.resets.size(), 1u);
  // A mark that is found settles the matter by itself, so the token was not read again.
  EXPECT_EQ(platform.CallCount("TokenPcd.GetBool"), 1u);

  // A third request is a fresh start again.
  EXPECT_TRUE(hostfw::ExpectReset([] { ApplyColdResetGate(); }).has_value());
}

TEST_F(ColdResetGateTest, TokenOffStillClearsAMarkButNeverResets) {
  platform.SetPcdBool(547, true);
  platform.securityDevices.AddTcgDrive(FEATURE_OPAL_V2, 0x03);
  SetMark({0x00});
  ApplyColdResetGate();
  EXPECT_EQ(Mark(), std::nullopt);
  // The token is only read when there is no mark.
  EXPECT_EQ(platform.CallCount("TokenPcd.GetBool"), 0u);

  ApplyColdResetGate();
  EXPECT_EQ(platform.CallArgs("TokenPcd.GetBool"), std::vector<std::string>{"547"});
  EXPECT_EQ(Mark(), std::nullopt);
  EXPECT_EQ(platform.CallCount("SetVariable"), 1u);  // the deletion only
  EXPECT_TRUE(platform.resets.empty());
}

TEST_F(ColdResetGateTest, OnlyAOneByteMarkCounts) {
  platform.securityDevices.AddTcgDrive(FEATURE_OPAL_V2, 0x03);
  // Its value is never looked at...
  SetMark({0x5A});
  ApplyColdResetGate();
  EXPECT_EQ(Mark(), std::nullopt);

  // ...but a longer one is rewritten in the one-byte form before the reset.
  SetMark({0x00, 0x00});
  // Two bytes do not count as a mark, so this request behaves like a first one.
  EXPECT_TRUE(hostfw::ExpectReset([] { ApplyColdResetGate(); }).has_value());
  EXPECT_EQ(Mark(), Bytes{0x00});
}

TEST_F(ColdResetGateTest, AMarkThatCannotBeWrittenCostsTheResetNotTheMachine) {
  platform.securityDevices.AddTcgDrive(FEATURE_OPAL_V2, 0x03);
  // Makes every write of this one variable fail, so both passes of the loop meet the error.
  platform.variables.FailWrites(COLD_RESET_MARK_NAME, VENDOR_VARIABLE_GUID, EFI_OUT_OF_RESOURCES);
  // Resetting anyway would find no mark after the reset and reset again, for
  // ever: every request boots instead.
  for (int Request = 0; Request < 2; ++Request) {
    ApplyColdResetGate();
    EXPECT_TRUE(platform.resets.empty());
  }
  // Two requests, one write attempt each: a failed write is not retried within a request.
  EXPECT_EQ(platform.CallCount("SetVariable"), 2u);
  EXPECT_EQ(Mark(), std::nullopt);
}

TEST_F(ColdResetGateTest, EveryReadButAFoundMarkLeadsToTheReset) {
  platform.securityDevices.AddTcgDrive(FEATURE_OPAL_V2, 0x03);
  // Only a found mark says the reset was made. A read that failed says
  // nothing of the kind; the read-back of the written mark keeps a store
  // that cannot be read from resetting on every request.
  for (EFI_STATUS Read : {EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER,
                          EFI_SECURITY_VIOLATION}) {
    SCOPED_TRACE(Read);
    platform.variables.Erase(COLD_RESET_MARK_NAME, VENDOR_VARIABLE_GUID);
    if (Read != EFI_NOT_FOUND) platform.FailCall("GetVariable", 1, Read, hostfw::Narrow(COLD_RESET_MARK_NAME));
    const size_t From = platform.calls.All().size();
    EXPECT_TRUE(hostfw::ExpectReset([] { ApplyColdResetGate(); }).has_value());
    const std::vector<std::string> Calls = platform.calls.Sequence();
    std::vector<std::string> Gate;
    for (size_t i = From; i < Calls.size(); ++i)
      if (Calls[i] != "StorageSecurity.ReceiveData" && Calls[i] != "LocateHandleBuffer" &&
          Calls[i] != "HandleProtocol" && Calls[i] != "FreePool" && Calls[i] != "LocateProtocol")
        Gate.push_back(Calls[i]);
    EXPECT_EQ(Gate, (std::vector<std::string>{"GetVariable", "TokenPcd.GetBool", "SetVariable", "GetVariable",
                                              "ResetSystem"}));
    EXPECT_EQ(Mark(), Bytes{0x00});
  }
  EXPECT_EQ(platform.resets.size(), 5u);
}

TEST_F(ColdResetGateTest, AStoreThatCannotBeReadNeverResets) {
  platform.securityDevices.AddTcgDrive(FEATURE_OPAL_V2, 0x03);
  platform.variables.FailReads(COLD_RESET_MARK_NAME, VENDOR_VARIABLE_GUID, EFI_DEVICE_ERROR);
  // The mark is written but never reads back: the start after a reset would
  // reset again, so every request boots instead.
  for (int Request = 0; Request < 3; ++Request) {
    ApplyColdResetGate();
    EXPECT_TRUE(platform.resets.empty());
  }
  EXPECT_EQ(platform.CallCount("SetVariable"), 3u);
  EXPECT_EQ(platform.CallCount("GetVariable"), 6u);
}

TEST_F(ColdResetGateTest, AMarkThatDoesNotReadBackCostsTheReset) {
  platform.securityDevices.AddTcgDrive(FEATURE_OPAL_V2, 0x03);
  // The write is taken but the store loses it, or cannot read it back.
  for (EFI_STATUS ReadBack : {EFI_NOT_FOUND, EFI_DEVICE_ERROR}) {
    SCOPED_TRACE(ReadBack);
    // The previous pass did write the mark to the fake store. Left there, it would be found as an
    // old mark and removed, and the read-back would never be reached.
    platform.variables.Erase(COLD_RESET_MARK_NAME, VENDOR_VARIABLE_GUID);
    // Read 1 finds no mark and leads to the write; read 2 is the read-back, the one to fail.
    platform.FailCall("GetVariable", 2, ReadBack, hostfw::Narrow(COLD_RESET_MARK_NAME));
    ApplyColdResetGate();
    EXPECT_TRUE(platform.resets.empty());
  }
  EXPECT_EQ(platform.CallCount("SetVariable"), 2u);
  // Two passes of two reads each.
  EXPECT_EQ(platform.CallCount("GetVariable"), 4u);
}

}  // namespace
