// TCG Level 0 Discovery as the driver reads it from a drive: the descriptor
// walk and the protocol list, bounded by the receive buffer whatever the
// length fields claim, the receive command itself, and the security features
// a drive's answers add up to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hostfw/platform_test.h"
#include "recovery/tcg_discovery.h"

namespace {

using hostfw::Level0Discovery;
using Bytes = std::vector<UINT8>;

// The receive buffer with memory right behind it that holds the rest of an
// oversized response, so a read past the buffer's end finds plausible data.
struct GuardedBuffer {
  // Must stay the first member, because Load copies a response to the start of the structure.
  SECURITY_BUFFER Buffer;
  // Holds bytes 512 to 639 of a response, which code bounded by the buffer must never see.
  UINT8 Beyond[128];
};
// Rules out padding between the members, so Beyond[0] is byte 512 of the response.
static_assert(sizeof(GuardedBuffer) == SECURITY_BUFFER_SIZE + 128);

// Whatever the response does not fill is zero, and anything past 640 bytes is dropped. Callers
// keep the result in a variable, since the lookups return pointers into its buffer.
GuardedBuffer Load(const Bytes &Response) {
  GuardedBuffer G;
  std::memset(&G, 0, sizeof G);
  std::memcpy(&G, Response.data(), std::min(Response.size(), sizeof G));
  return G;
}

// A descriptor of no interest that takes up `Size` bytes.
Level0Discovery &Filler(Level0Discovery &D, UINT8 Size) { return D.Feature(0x1000, Bytes(Size - 4, 0xCC)); }

TEST(TcgBigEndianTest, FieldsReadBigEndianAndNeverPastTheBuffer) {
  SECURITY_BUFFER Buffer = {};
  Buffer[0] = 0x12;
  Buffer[1] = 0x34;
  Buffer[2] = 0x56;
  Buffer[3] = 0x78;
  // These are the last two bytes of the 512, for the reads that end exactly at the edge and those
  // that cross it.
  Buffer[510] = 0xAB;
  Buffer[511] = 0xCD;
  EXPECT_EQ(ReadBigEndian(Buffer, 0, 4), 0x12345678u);
  EXPECT_EQ(ReadBigEndian(Buffer, 1, 2), 0x3456u);
  EXPECT_EQ(ReadBigEndian(Buffer, 3, 1), 0x78u);
  EXPECT_EQ(ReadBigEndian(Buffer, 510, 2), 0xABCDu);
  // A field that crosses the end, or starts past it, reads as 0.
  EXPECT_EQ(ReadBigEndian(Buffer, 510, 4), 0u);
  EXPECT_EQ(ReadBigEndian(Buffer, 512, 1), 0u);
  // Offset plus width wraps round to 1 here, so a bounds check that adds the two would let the
  // read through.
  EXPECT_EQ(ReadBigEndian(Buffer, ~UINTN(0), 2), 0u);
}

// Descriptors start at byte 48, and each size includes the descriptor's own 4-byte header. The
// first takes 4 + 16 = 20 bytes, Locking 4 + 12 = 16 and the last 4 + 8 = 12, which puts them at
// 48, 68 and 84.
TEST(FindLevel0FeatureTest, FindsEachDescriptorWithItsWholeSize) {
  const GuardedBuffer G = Load(
      Level0Discovery().Ssc(FEATURE_OPAL_V2).Locking(0x03).Ssc(FEATURE_PYRITE_V1, 8).Build());
  // A value no descriptor here has, so the checks show that the size is really written.
  UINTN Size = 99;
  EXPECT_EQ(FindLevel0Feature(G.Buffer, FEATURE_OPAL_V2, &Size), G.Buffer + 48);
  EXPECT_EQ(Size, 20u);
  EXPECT_EQ(FindLevel0Feature(G.Buffer, FEATURE_LOCKING, &Size), G.Buffer + 68);
  EXPECT_EQ(Size, 16u);
  EXPECT_EQ(FindLevel0Feature(G.Buffer, FEATURE_PYRITE_V1, &Size), G.Buffer + 84);
  EXPECT_EQ(Size, 12u);
  EXPECT_EQ(FindLevel0Feature(G.Buffer, FEATURE_OPALITE, &Size), nullptr);
  EXPECT_EQ(Size, 0u);
  // The size is optional: a caller that needs only the position may pass null.
  EXPECT_EQ(FindLevel0Feature(G.Buffer, FEATURE_LOCKING, nullptr), G.Buffer + 68);
}

struct LengthCase {
  const char *Name;
  Bytes Response;
  bool Found;  // the Locking descriptor at byte 48
};
// gtest calls this to print a parameter. Without it a failure would show the raw response bytes
// instead of the case's name.
void PrintTo(const LengthCase &C, std::ostream *Out) { *Out << C.Name; }

class FindLevel0FeatureLengthTest : public ::testing::TestWithParam<LengthCase> {};

// The length field does not count its own four bytes, so the valid data ends at 4 + length. A
// length of 44 ends at 48, before any descriptor; 59 ends at 63, one byte short of the Locking
// descriptor's end; 60 ends at 64 and just holds it. A miss must also set the size to 0.
TEST_P(FindLevel0FeatureLengthTest, TheLengthFieldBoundsTheWalk) {
  const GuardedBuffer G = Load(GetParam().Response);
  UINTN Size = 99;
  const UINT8 *Found = FindLevel0Feature(G.Buffer, FEATURE_LOCKING, &Size);
  EXPECT_EQ(Found, GetParam().Found ? G.Buffer + 48 : nullptr);
  EXPECT_EQ(Size, GetParam().Found ? 16u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, FindLevel0FeatureLengthTest,
    ::testing::Values(
        LengthCase{"TrueLength", Level0Discovery().Locking(0x03).Build(), true},
        LengthCase{"Zero", Level0Discovery().Locking(0x03).LengthField(0).Build(), false},
        LengthCase{"ShorterThanTheHeader", Level0Discovery().Locking(0x03).LengthField(43).Build(), false},
        LengthCase{"HeaderOnly", Level0Discovery().Locking(0x03).LengthField(44).Build(), false},
        LengthCase{"DescriptorCutShort", Level0Discovery().Locking(0x03).LengthField(44 + 15).Build(), false},
        LengthCase{"DescriptorExactlyInside", Level0Discovery().Locking(0x03).LengthField(44 + 16).Build(), true},
        LengthCase{"ClaimsFarMoreThanTheBuffer", Level0Discovery().Locking(0x03).LengthField(0xFFFFFFFF).Build(),
                   true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(FindLevel0FeatureTest, NeverWalksPastTheBuffer) {
  // Descriptors back to back up to byte 512 exactly: the last one still counts.
  Level0Discovery UpToTheEnd;
  // The header's 48 bytes and three fillers of 116 reach byte 396. The last descriptor takes 4 +
  // 112 = 116 more and ends at 512.
  Filler(Filler(Filler(UpToTheEnd, 116), 116), 116).Feature(FEATURE_OPAL_V2, Bytes(112, 0));
  GuardedBuffer G = Load(UpToTheEnd.LengthField(0xFFFFFFFF).Build());
  UINTN Size = 0;
  EXPECT_EQ(FindLevel0Feature(G.Buffer, FEATURE_OPAL_V2, &Size), G.Buffer + 396);
  EXPECT_EQ(Size, 116u);

  // The buffer ends inside a descriptor whose code would match.
  Level0Discovery Straddling;
  // The fillers reach 48 + 3 x 116 + 104 = 500, so the 16-byte Locking descriptor would end at
  // 516, four bytes past the buffer.
  Filler(Filler(Filler(Filler(Straddling, 116), 116), 116), 104).Locking(0x03);
  G = Load(Straddling.LengthField(0xFFFFFFFF).Build());
  // Confirms the setup: the matching code lies inside the buffer, so the miss below comes from the
  // descriptor's size and not from a code that is not there.
  ASSERT_EQ(ReadBigEndian(G.Buffer, 500, 2), FEATURE_LOCKING);
  EXPECT_EQ(FindLevel0Feature(G.Buffer, FEATURE_LOCKING, &Size), nullptr);
  EXPECT_EQ(Size, 0u);

  // A descriptor that starts right after the buffer is out of reach.
  Level0Discovery Beyond;
  // Four fillers of 116 bytes end at 48 + 464 = 512. The Locking descriptor is then the first
  // thing in Beyond, where an unbounded walk would find it.
  Filler(Filler(Filler(Filler(Beyond, 116), 116), 116), 116).Locking(0x03);
  G = Load(Beyond.LengthField(0xFFFFFFFF).Build());
  EXPECT_EQ(FindLevel0Feature(G.Buffer, FEATURE_LOCKING, &Size), nullptr);
}

struct ProtocolListCase {
  const char *Name;
  Bytes Response;
  bool Supported;  // security protocol 0x01 found
};
void PrintTo(const ProtocolListCase &C, std::ostream *Out) { *Out << C.Name; }

// Builds a list whose only 0x01 is at index LastAt, with a count of 0xFFFF that claims far more
// ids than the buffer holds. Ids start at byte 8, so index 503 is byte 511, the last one inside,
// and index 504 is byte 512, the first one outside.
Bytes LongList(UINTN LastAt) {
  Bytes Ids(LastAt + 1, 0x00);
  Ids[LastAt] = 0x01;
  return hostfw::SupportedProtocols(Ids, 0xFFFF);
}

class SupportsSecurityProtocolTest : public ::testing::TestWithParam<ProtocolListCase> {};

// Both limits apply together: an id counts only if it is within the stated count and within the
// 512 bytes. With the ids 0x00, 0x01 and a count of 1, the 0x01 is not found.
TEST_P(SupportsSecurityProtocolTest, SearchesTheCountedIdsInsideTheBuffer) {
  const GuardedBuffer G = Load(GetParam().Response);
  EXPECT_EQ(SupportsSecurityProtocol(G.Buffer, 0x01), GetParam().Supported ? TRUE : FALSE);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SupportsSecurityProtocolTest,
    ::testing::Values(ProtocolListCase{"Listed", hostfw::SupportedProtocols({0x00, 0x01, 0xEF}), true},
                      ProtocolListCase{"NotListed", hostfw::SupportedProtocols({0x00, 0x02, 0xEF}), false},
                      ProtocolListCase{"IdAfterTheCount", hostfw::SupportedProtocols({0x00, 0x01}, 1), false},
                      ProtocolListCase{"CountOfZero", hostfw::SupportedProtocols({0x01}, 0), false},
                      // A count above 504 is searched over the 504 ids the buffer holds.
                      ProtocolListCase{"LastIdInTheBuffer", LongList(503), true},
                      ProtocolListCase{"IdPastTheBuffer", LongList(504), false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

class SecurityReceiveTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { platform.AttachDriver(); }
};

TEST_F(SecurityReceiveTest, SendsTheCommandAsTheDriveExpectsAndClearsTheBuffer) {
  const EFI_HANDLE Drive = platform.securityDevices.AddDrive({.Discovery = Level0Discovery().Build(), .MediaId = 7});
  SECURITY_BUFFER Buffer;
  // A pattern that is not zero, so bytes the receive leaves uncleared show up in the count at the
  // end.
  std::memset(Buffer, 0xEE, sizeof Buffer);

  EXPECT_EQ(SecurityReceive(platform.securityDevices.Interface(Drive), 7, 0x01, 0x0001, Buffer), DISCOVERY_SUCCESS);

  const auto &Receives = platform.securityDevices.Receives(Drive);
  ASSERT_EQ(Receives.size(), 1u);
  EXPECT_EQ(Receives[0].MediaId, 7u);
  // The protocol takes the timeout in units of 100 ns, so this is 500 seconds.
  EXPECT_EQ(Receives[0].Timeout, 5000000000ull);
  EXPECT_EQ(Receives[0].ProtocolId, 0x01);
  EXPECT_EQ(Receives[0].SpecificData, 0x0100);  // the ComID's bytes exchanged
  EXPECT_EQ(Receives[0].BufferSize, 512u);
  EXPECT_TRUE(Receives[0].TransferSizeGiven);
  // The 48-byte response, then zeros where the pattern was.
  EXPECT_EQ(ReadBigEndian(Buffer, 0, 4), 44u);
  // 512 - 48 = 464 bytes follow the response. Its length field reads 44 because it leaves out its
  // own four bytes.
  EXPECT_EQ(std::count(Buffer + 48, Buffer + 512, 0), 464);
}

// UEFI warnings do not have the high bit of an error status, so a 600-byte answer cut to 512 still
// counts as success. The last case fails because the drive holds media 2 while the command names
// media 1.
TEST_F(SecurityReceiveTest, OnlyAnErrorStatusFails) {
  const struct {
    const char *Name;
    hostfw::SecurityDeviceSpec Params;
    DISCOVERY_RESULT Expected;
  } Cases[] = {
      {"TruncatedResponseIsAWarning", {.Discovery = Bytes(600, 0x11)}, DISCOVERY_SUCCESS},
      {"AbortedCommand", {}, DISCOVERY_DEVICE_FAILURE},
      {"OtherMedia", {.Discovery = Level0Discovery().Build(), .MediaId = 2}, DISCOVERY_DEVICE_FAILURE},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const EFI_HANDLE Drive = platform.securityDevices.AddDrive(Case.Params);
    SECURITY_BUFFER Buffer;
    EXPECT_EQ(SecurityReceive(platform.securityDevices.Interface(Drive), 1, 0x01, 0x0001, Buffer), Case.Expected);
  }
}

struct FeatureCase {
  const char *Name;
  Bytes ProtocolList;
  Bytes Discovery;
  // The whole flag value, compared for equality, so an extra bit fails the case as much as a
  // missing one.
  DRIVE_SECURITY_FLAGS Expected;
};
void PrintTo(const FeatureCase &C, std::ostream *Out) { *Out << C.Name; }

const Bytes kTcgListed = hostfw::SupportedProtocols({0x00, 0x01});

// Takes the parameter through WithParamInterface because PlatformTest is already a gtest fixture.
// TestWithParam would bring in ::testing::Test a second time.
class DriveSecurityFeaturesTest : public hostfw::PlatformTest, public ::testing::WithParamInterface<FeatureCase> {
 protected:
  void SetUp() override { platform.AttachDriver(); }
};

TEST_P(DriveSecurityFeaturesTest, FlagsFollowTheDescriptors) {
  const EFI_HANDLE Drive =
      platform.securityDevices.AddDrive({.ProtocolList = GetParam().ProtocolList, .Discovery = GetParam().Discovery});
  const SECURITY_DEVICE Device = {platform.securityDevices.Interface(Drive), 1};
  // Starts with all bits set, so the function has to assign the flags; merely adding bits to the
  // caller's value would fail.
  DRIVE_SECURITY_FLAGS Flags = 0xFFFFFFFF;
  EXPECT_EQ(GetDriveSecurityFeatures(&Device, &Flags), DISCOVERY_SUCCESS);
  EXPECT_EQ(Flags, GetParam().Expected);
  // Both receives are expected in this order in every case, so the discovery is read even where
  // the protocol list lacks 0x01.
  EXPECT_EQ(platform.CallArgs("StorageSecurity.ReceiveData"),
            (std::vector<std::string>{hostfw::kProtocolListReceive, hostfw::kLevel0Receive}));
}

// Bit 0x10 follows the protocol list and the others follow the descriptors: 0x1, 0x2, 0x4 and 0x8
// for the first four cases and 0x800 for Pyrite V2. OpalV2 is thus 0x10 + 0x2 = 0x12, and
// TcgNotListed is 0x1 + 0x2 = 0x3. The short Pyrite V2 descriptor is 4 + 15 = 19 bytes.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, DriveSecurityFeaturesTest,
    ::testing::Values(
        FeatureCase{"OpalV1", kTcgListed, Level0Discovery().Ssc(FEATURE_OPAL_V1).Build(), 0x0011},
        FeatureCase{"OpalV2", kTcgListed, Level0Discovery().Ssc(FEATURE_OPAL_V2).Build(), 0x0012},
        FeatureCase{"Opalite", kTcgListed, Level0Discovery().Ssc(FEATURE_OPALITE).Build(), 0x0014},
        FeatureCase{"PyriteV1", kTcgListed, Level0Discovery().Ssc(FEATURE_PYRITE_V1).Build(), 0x0018},
        FeatureCase{"PyriteV2", kTcgListed, Level0Discovery().Ssc(FEATURE_PYRITE_V2).Build(), 0x0810},
        // A usable Pyrite SSC 2.00 descriptor hides a Pyrite SSC 1.00 one...
        FeatureCase{"PyriteV2BesideV1", kTcgListed,
                    Level0Discovery().Ssc(FEATURE_PYRITE_V1).Ssc(FEATURE_PYRITE_V2).Build(), 0x0810},
        // ...but one shorter than 20 bytes does not count, and the older one does.
        FeatureCase{"ShortPyriteV2BesideV1", kTcgListed,
                    Level0Discovery().Ssc(FEATURE_PYRITE_V2, 15).Ssc(FEATURE_PYRITE_V1).Build(), 0x0018},
        FeatureCase{"ShortPyriteV2Alone", kTcgListed, Level0Discovery().Ssc(FEATURE_PYRITE_V2, 15).Build(),
                    0x0010},
        FeatureCase{"EnterpriseOnly", kTcgListed,
                    Level0Discovery().Ssc(hostfw::kEnterpriseFeature).Locking(0x03).Build(), 0x0010},
        FeatureCase{"TcgNotListed", hostfw::SupportedProtocols({0x00, 0xEE}),
                    Level0Discovery().Ssc(FEATURE_OPAL_V2).Ssc(FEATURE_OPAL_V1).Build(), 0x0003}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(SecurityReceiveTest, MissingArgumentsSendNothing) {
  const EFI_HANDLE Drive = platform.securityDevices.AddTcgDrive(FEATURE_OPAL_V2, 0x03);
  const SECURITY_DEVICE Device = {platform.securityDevices.Interface(Drive), 1};
  // The device structure itself exists but has no interface, a separate check from the null device
  // pointer.
  const SECURITY_DEVICE NoInterface = {nullptr, 1};
  DRIVE_SECURITY_FLAGS Flags = 0;
  EXPECT_EQ(GetDriveSecurityFeatures(nullptr, &Flags), DISCOVERY_BAD_ARGUMENT);
  EXPECT_EQ(GetDriveSecurityFeatures(&Device, nullptr), DISCOVERY_BAD_ARGUMENT);
  EXPECT_EQ(GetDriveSecurityFeatures(&NoInterface, &Flags), DISCOVERY_BAD_ARGUMENT);
  EXPECT_EQ(platform.CallCount("StorageSecurity.ReceiveData"), 0u);
}

TEST_F(SecurityReceiveTest, EitherFailedReceiveFailsTheDevice) {
  const EFI_HANDLE Drive = platform.securityDevices.AddTcgDrive(FEATURE_OPAL_V2, 0x03);
  const SECURITY_DEVICE Device = {platform.securityDevices.Interface(Drive), 1};
  for (const char *Failing : {hostfw::kProtocolListReceive, hostfw::kLevel0Receive}) {
    SCOPED_TRACE(Failing);
    // Fails just the next receive whose arguments match. The protocol list works again in the
    // second pass, which is how that pass gets as far as the discovery.
    platform.FailCall("StorageSecurity.ReceiveData", 1, EFI_DEVICE_ERROR, Failing);
    DRIVE_SECURITY_FLAGS Flags = 0;
    // Calls add up over both passes, so each pass compares the difference: one receive when the
    // list fails, two when the discovery does.
    const size_t Before = platform.CallCount("StorageSecurity.ReceiveData");
    EXPECT_EQ(GetDriveSecurityFeatures(&Device, &Flags), DISCOVERY_DEVICE_FAILURE);
    // A failed protocol list ends the query before the discovery.
    EXPECT_EQ(platform.CallCount("StorageSecurity.ReceiveData") - Before,
              std::string(Failing) == hostfw::kProtocolListReceive ? 1u : 2u);
  }
}

}  // namespace
