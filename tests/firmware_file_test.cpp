// RecoveryLaunch.ffs is what a platform's flash layout or tools/embed-driver
// takes. The firmware stops altogether on a file it finds malformed, so these
// tests read the built file back as a dispatcher would: file header and both
// checksums, the State byte, every section in place and 4-byte aligned, and a
// dependency expression that waits for exactly what the driver needs.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "uefi/arch_protocols.h"
#include "uefi/protocols/hii_database.h"
#include "uefi/protocols/hii_string.h"

#if !defined(RECOVERY_LAUNCH_FFS) || !defined(RECOVERY_LAUNCH_EFI) || !defined(RECOVERY_LAUNCH_FILE_GUID) || \
    !defined(RECOVERY_LAUNCH_VERSION)
#error "the build names the driver image, its firmware file, the file's GUID and the version"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Sections start right after the header, and their 4-byte alignment is counted from this offset.
constexpr size_t kFileHeaderSize = 24;
constexpr uint8_t kFileTypeDriver = 0x07;
// This attribute bit decides how byte 17 is read: as a real checksum of the data when set, as the
// fixed value 0xAA when clear.
constexpr uint8_t kAttribChecksum = 0x40;
constexpr uint8_t kAttribLargeFile = 0x01;
// Header valid and data valid, as bits that move from the erased value 1.
constexpr uint8_t kStateValidOnErasedOnes = 0xF8;
constexpr uint8_t kSectionDepex = 0x13, kSectionPe32 = 0x10, kSectionUi = 0x15, kSectionVersion = 0x14;
constexpr uint8_t kDepexPush = 0x02, kDepexAnd = 0x03, kDepexEnd = 0x08;

// A file that cannot be opened gives an empty vector rather than an error, so callers must check
// for that themselves.
Bytes ReadFile(const char *Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Joins Width bytes, lowest first: 10 02 00 gives 0x210. Width must not exceed 4, the size of the
// result. Offset is compared with the size first so that the subtraction cannot wrap.
std::optional<uint32_t> ReadLe(const Bytes &B, size_t Offset, size_t Width) {
  if (Offset > B.size() || B.size() - Offset < Width) return std::nullopt;
  uint32_t Value = 0;
  for (size_t i = 0; i < Width; ++i) Value |= uint32_t(B[Offset + i]) << (8 * i);
  return Value;
}

// The first three fields are stored lowest byte first and Data4 in its written order, so a Data1
// of 0x12345678 becomes 78 56 34 12.
Bytes GuidBytes(const EFI_GUID &G) {
  Bytes Out;
  for (size_t i = 0; i < 4; ++i) Out.push_back(uint8_t(G.Data1 >> (8 * i)));
  for (size_t i = 0; i < 2; ++i) Out.push_back(uint8_t(G.Data2 >> (8 * i)));
  for (size_t i = 0; i < 2; ++i) Out.push_back(uint8_t(G.Data3 >> (8 * i)));
  Out.insert(Out.end(), G.Data4, G.Data4 + 8);
  return Out;
}

// "XXXXXXXX-XXXX-..." in registry format, as the build passes the file's GUID.
Bytes GuidBytes(const std::string &Text) {
  // The positions below step over the dashes at 8, 13, 18 and 23. Text that is too short or not
  // hexadecimal makes substr or stoul throw.
  auto Hex = [&](size_t At, size_t Digits) { return uint32_t(std::stoul(Text.substr(At, Digits), nullptr, 16)); };
  EFI_GUID G{Hex(0, 8), uint16_t(Hex(9, 4)), uint16_t(Hex(14, 4)), {}};
  for (size_t i = 0; i < 2; ++i) G.Data4[i] = uint8_t(Hex(19 + 2 * i, 2));
  for (size_t i = 0; i < 6; ++i) G.Data4[2 + i] = uint8_t(Hex(24 + 2 * i, 2));
  return GuidBytes(G);
}

std::u16string Utf16Of(const char *Ascii) { return std::u16string(Ascii, Ascii + std::char_traits<char>::length(Ascii)); }

// Sums the half-open range [From, To) modulo 256, the arithmetic both file checksums use.
uint8_t Sum8(const Bytes &B, size_t From, size_t To) {
  uint8_t Sum = 0;
  for (size_t i = From; i < To; ++i) Sum = uint8_t(Sum + B[i]);
  return Sum;
}

// What the dependency expression must hold, one PUSH each.
const std::set<Bytes> &RequiredProtocols() {
  // A set, because the order in which the expression pushes its GUIDs does not matter.
  static const std::set<Bytes> Required = {
      GuidBytes(EFI_HII_DATABASE_PROTOCOL_GUID),  GuidBytes(EFI_HII_STRING_PROTOCOL_GUID),
      GuidBytes(EFI_VARIABLE_ARCH_PROTOCOL_GUID), GuidBytes(EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID),
      GuidBytes(EFI_RESET_ARCH_PROTOCOL_GUID),    GuidBytes(EFI_SECURITY_ARCH_PROTOCOL_GUID)};
  return Required;
}

// Empty when the expression is a conjunction of exactly the required protocols.
std::string DepexProblem(const Bytes &B, size_t From, size_t To) {
  // Runs the expression without evaluating it, tracking only how many values a dispatcher would
  // have on its stack. Six PUSHes and five ANDs leave 6 - 5 = 1, the single result END needs.
  std::set<Bytes> Pushed;
  size_t Stack = 0;
  for (size_t At = From; At < To;) {
    uint8_t Op = B[At++];
    if (Op == kDepexPush) {
      if (To - At < 16) return "depex PUSH runs past its section";
      Bytes Guid(B.begin() + long(At), B.begin() + long(At + 16));
      if (!Pushed.insert(Guid).second) return "depex pushes a GUID twice";
      At += 16;
      ++Stack;
    } else if (Op == kDepexAnd) {
      if (Stack < 2) return "depex AND without two operands";
      // AND takes two values and puts one back, a net loss of one.
      --Stack;
    } else if (Op == kDepexEnd) {
      // At is already past the opcode here, so END must have been the section's last byte.
      if (At != To) return "depex continues after END";
      if (Stack != 1) return "depex does not end with one value";
      return Pushed == RequiredProtocols() ? "" : "depex names other protocols than required";
    } else {
      return "depex holds an opcode other than PUSH, AND, END";
    }
  }
  // An empty section ends up here too, since the loop never runs.
  return "depex has no END";
}

// The first way the file is not our driver's DRIVER file, or "".
std::string FirmwareFileProblem(const Bytes &F, const Bytes &Driver) {
  // The order of the checks matters: this one makes the fixed header offsets below readable, and
  // the damage tests expect the first failing check to be the one reported.
  if (F.size() < kFileHeaderSize) return "file header truncated";
  if (!std::equal(F.begin(), F.begin() + 16, GuidBytes(RECOVERY_LAUNCH_FILE_GUID).begin())) return "wrong file name";
  if (F[18] != kFileTypeDriver) return "not a DRIVER file";
  if (F[19] & kAttribLargeFile) return "large-file header";
  // The size check above guarantees bytes 20 to 22 exist, so the optional holds a value.
  if (*ReadLe(F, 20, 3) != F.size()) return "size field is not the file's size";
  Bytes Header(F.begin(), F.begin() + kFileHeaderSize);
  // The header checksum leaves out the data checksum and the State byte. They are cleared in a
  // copy, so the file itself stays intact for the checks that follow.
  Header[17] = Header[23] = 0;
  if (Sum8(Header, 0, kFileHeaderSize) != 0) return "header checksum wrong";
  // With the attribute set, data and byte 17 must sum to zero modulo 256: a data sum of 0x30 needs
  // 0xD0.
  if (F[19] & kAttribChecksum ? uint8_t(Sum8(F, kFileHeaderSize, F.size()) + F[17]) != 0 : F[17] != 0xAA)
    return "data checksum wrong";
  if (F[23] != kStateValidOnErasedOnes) return "state is not valid data";

  std::vector<uint8_t> Types;
  for (size_t At = kFileHeaderSize; At < F.size();) {
    auto Size = ReadLe(F, At, 3);
    // ReadLe vouches for the three size bytes only; the type byte needs a fourth.
    if (!Size || F.size() - At < 4) return "section header truncated";
    // The size includes the 4-byte section header. A smaller value would put End before Body and
    // could keep the loop from advancing.
    if (*Size < 4 || *Size > F.size() - At) return "section size out of the file";
    uint8_t Type = F[At + 3];
    size_t Body = At + 4, End = At + *Size;
    Types.push_back(Type);
    if (Type == kSectionDepex) {
      if (std::string P = DepexProblem(F, Body, End); !P.empty()) return P;
    } else if (Type == kSectionPe32) {
      // Giving both ends of both ranges makes a difference in length count as a mismatch.
      if (!std::equal(F.begin() + long(Body), F.begin() + long(End), Driver.begin(), Driver.end()))
        return "PE32 section is not the driver image";
    } else if (Type == kSectionUi) {
      if (Bytes(F.begin() + long(Body), F.begin() + long(End)) != hostfw::U16Bytes(u"RecoveryLaunch")) return "wrong UI name";
    } else if (Type == kSectionVersion) {
      // The first two bytes of the body are the section's build number, which is not compared.
      if (Bytes(F.begin() + long(Body) + 2, F.begin() + long(End)) != hostfw::U16Bytes(Utf16Of(RECOVERY_LAUNCH_VERSION)))
        return "wrong version string";
    }
    // The next section starts at the next 4-byte boundary; what lies between
    // is padding, so a section written where padding belongs shows there.
    for (At = End; At < F.size() && (At - kFileHeaderSize) % 4; ++At)
      if (F[At] != 0) return "section not 4-byte aligned";
  }
  // Comparing the whole list catches a missing, repeated, extra or reordered section.
  if (Types != std::vector<uint8_t>{kSectionDepex, kSectionPe32, kSectionUi, kSectionVersion})
    return "sections are not DXE_DEPEX, PE32, USER_INTERFACE, VERSION";
  return "";
}

class FirmwareFileTest : public hostfw::PlatformTest {
 protected:
  // Read anew for each test, since every test gets its own fixture object; a damage may therefore
  // change File freely.
  Bytes File = ReadFile(RECOVERY_LAUNCH_FFS);
  Bytes Driver = ReadFile(RECOVERY_LAUNCH_EFI);
};

TEST_F(FirmwareFileTest, BuiltFileIsOurDriverFileWithItsDependencies) {
  ASSERT_FALSE(File.empty()) << "cannot read " << RECOVERY_LAUNCH_FFS;
  ASSERT_FALSE(Driver.empty()) << "cannot read " << RECOVERY_LAUNCH_EFI;
  EXPECT_EQ(FirmwareFileProblem(File, Driver), "");
}

// Each damage must be caught, or the test above proves nothing.
struct Damage {
  const char *Name;
  std::function<void(Bytes &)> Apply;
  // The exact text FirmwareFileProblem must return, so a damage caught by some other check fails
  // its test.
  const char *Problem;
};
// Lets GoogleTest show a damage by name in its messages.
void PrintTo(const Damage &D, std::ostream *Out) { *Out << D.Name; }

class FirmwareFileDamage : public FirmwareFileTest, public testing::WithParamInterface<Damage> {};

void SetSize(Bytes &F) {
  F[20] = uint8_t(F.size());
  F[21] = uint8_t(F.size() >> 8);
  F[22] = uint8_t(F.size() >> 16);
}
void FixHeaderChecksum(Bytes &F) {
  F[16] = 0;
  Bytes Header(F.begin(), F.begin() + kFileHeaderSize);
  Header[17] = Header[23] = 0;
  F[16] = uint8_t(-Sum8(Header, 0, kFileHeaderSize));
}
// Keeps the data checksum right after a change to the body, so the check the
// damage is aimed at is the one that reports it.
void FixDataChecksum(Bytes &F) {
  if (F[19] & kAttribChecksum) F[17] = uint8_t(-Sum8(F, kFileHeaderSize, F.size()));
}
// The depex section's body starts after the file and section headers.
constexpr size_t kDepexBody = kFileHeaderSize + 4;

TEST_P(FirmwareFileDamage, IsReported) {
  // Without this, a problem already in the built file could pass for the damage's effect.
  ASSERT_EQ(FirmwareFileProblem(File, Driver), "") << "the undamaged file must pass first";
  GetParam().Apply(File);
  EXPECT_EQ(FirmwareFileProblem(File, Driver), GetParam().Problem);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, FirmwareFileDamage,
    testing::Values(
        Damage{"HeaderChecksum", [](Bytes &F) { F[16] ^= 1; }, "header checksum wrong"},
        Damage{"DataChecksum", [](Bytes &F) { F[17] ^= 0x55; }, "data checksum wrong"},
        // The file carries a real data checksum, so damage anywhere in the
        // driver image is caught, not only in the headers.
        Damage{"DriverImageByte", [](Bytes &F) { F[F.size() / 2] ^= 0x10; }, "data checksum wrong"},
        Damage{"StateUnderConstruction", [](Bytes &F) { F[23] = 0xFE; }, "state is not valid data"},
        Damage{"Application", [](Bytes &F) { F[18] = 0x09; FixHeaderChecksum(F); }, "not a DRIVER file"},
        Damage{"Truncated", [](Bytes &F) { F.resize(F.size() - 1); }, "size field is not the file's size"},
        Damage{"MisalignedSection",
               [](Bytes &F) {
                 // Without the padding after the first section that needs some,
                 // the section after it starts off its boundary.
                 size_t End = kFileHeaderSize;
                 do End += *ReadLe(F, End, 3);
                 while (End < F.size() && (End - kFileHeaderSize) % 4 == 0);
                 ASSERT_LT(End, F.size()) << "no section of the file needs padding";
                 F.erase(F.begin() + long(End), F.begin() + long(kFileHeaderSize + (End - kFileHeaderSize + 3) / 4 * 4));
                 SetSize(F);
                 FixHeaderChecksum(F);
               },
               "section not 4-byte aligned"},
        Damage{"DepexMissesOne",
               [](Bytes &F) { F[kDepexBody + 1] ^= 0xFF; FixDataChecksum(F); }, "depex names other protocols than required"},
        Damage{"DepexEndsEarly", [](Bytes &F) { F[kDepexBody + 2 * 17] = kDepexEnd; FixDataChecksum(F); }, "depex continues after END"},
        Damage{"DepexAndTooEarly", [](Bytes &F) { F[kDepexBody + 17] = kDepexAnd; FixDataChecksum(F); },
               "depex AND without two operands"},
        Damage{"DepexTrue", [](Bytes &F) { F[kDepexBody] = 0x06; FixDataChecksum(F); }, "depex holds an opcode other than PUSH, AND, END"}),
    [](const testing::TestParamInfo<Damage> &Info) { return std::string(Info.param.Name); });

}  // namespace
