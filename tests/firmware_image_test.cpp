// The firmware's loader decides from the PE/COFF headers whether and how it
// takes RecoveryLaunch.efi: an x86-64 PE32+ image of the boot-service-driver
// subsystem, entered in code, relocatable (it lands wherever the firmware has
// room) and importing nothing (there is no dynamic linker). These tests read
// the built image itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#ifndef RECOVERY_LAUNCH_EFI
#error "RECOVERY_LAUNCH_EFI must name the built driver image"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
// An image with this flag set has no relocation data and could run only at its preferred base
// address, which a firmware loader does not promise to have free.
constexpr uint16_t kRelocsStripped = 0x0001;
constexpr uint32_t kScnCntCode = 0x00000020;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr size_t kImportDirectory = 1;
// Position in the data directory array, where each entry takes 8 bytes: the relocation entry
// starts 112 + 8 * 5 = 152 bytes into the optional header.
constexpr size_t kBaseRelocDirectory = 5;

// Offsets within the headers (PE/COFF format, PE32+ layout).
constexpr size_t kDosLfanew = 0x3C;
// The optional header follows at once, so with the 4 signature bytes it starts 24 bytes after the
// PE signature's own offset.
constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kOptEntryPoint = 16;
constexpr size_t kOptSubsystem = 68;
// This offset and the next hold for PE32+ only; PE32 keeps the same fields 16 bytes earlier. The
// magic must therefore be checked before either is used.
constexpr size_t kOptNumberOfRvaAndSizes = 108;
constexpr size_t kOptDataDirectories = 112;
constexpr size_t kSectionHeaderSize = 40;

// Builds the value byte by byte, so the result depends neither on the host's byte order nor on
// alignment: the bytes 64 86 give 0x8664. A read that would pass the end of Image gives nullopt.
template <typename T>
std::optional<T> ReadLe(const Bytes &Image, size_t Offset) {
  // The first test keeps the subtraction from wrapping when Offset is already past the end.
  if (Offset > Image.size() || Image.size() - Offset < sizeof(T)) return std::nullopt;
  T Value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) Value |= T(T(Image[Offset + i]) << (8 * i));
  return Value;
}

// One data directory entry; zero in both fields stands for an absent directory.
struct DataDirectory {
  uint32_t Rva;
  uint32_t Size;
};

// The first reason the firmware would refuse or mis-load Image as our driver,
// or an empty string when the headers are what they must be.
std::string BootServiceDriverProblem(const Bytes &Image) {
  // An empty optional compares unequal to any value, so an image too short to hold the signature
  // ends here too. Shift binds tighter than or, which makes the expected value 0x5A4D.
  if (ReadLe<uint16_t>(Image, 0) != uint16_t('M' | 'Z' << 8)) return "no MZ signature";
  auto Lfanew = ReadLe<uint32_t>(Image, kDosLfanew);
  if (!Lfanew) return "DOS header truncated";
  // Compared as 32 bits, so the two zero bytes after the letters are checked as well. An offset
  // pointing past the end reads as nullopt and gives the same answer.
  if (ReadLe<uint32_t>(Image, *Lfanew) != uint32_t('P' | 'E' << 8)) return "no PE signature";

  size_t Coff = size_t(*Lfanew) + 4;
  auto Machine = ReadLe<uint16_t>(Image, Coff);
  auto SectionCount = ReadLe<uint16_t>(Image, Coff + 2);
  auto OptionalSize = ReadLe<uint16_t>(Image, Coff + 16);
  auto Characteristics = ReadLe<uint16_t>(Image, Coff + 18);
  // Tests that the fields could be read, not that they are nonzero. A section count of 0 passes
  // here and is reported later as an entry point outside code.
  if (!Machine || !SectionCount || !OptionalSize || !Characteristics) return "COFF header truncated";
  if (*Machine != kMachineX64) return "machine is not x86-64";
  if (*Characteristics & kRelocsStripped) return "relocations stripped";

  size_t Optional = Coff + kCoffHeaderSize;
  if (ReadLe<uint16_t>(Image, Optional) != kPe32PlusMagic) return "optional header is not PE32+";
  auto EntryPoint = ReadLe<uint32_t>(Image, Optional + kOptEntryPoint);
  auto Subsystem = ReadLe<uint16_t>(Image, Optional + kOptSubsystem);
  auto DirectoryCount = ReadLe<uint32_t>(Image, Optional + kOptNumberOfRvaAndSizes);
  if (!EntryPoint || !Subsystem || !DirectoryCount) return "optional header truncated";
  if (*Subsystem != kSubsystemEfiBootServiceDriver) return "subsystem is not EFI boot service driver";

  // A directory the header does not declare is absent.
  auto Directory = [&](size_t Index) -> std::optional<DataDirectory> {
    // The entry must be within the declared count and also fit in the optional header: index 5
    // needs 112 + 8 * 6 = 160 bytes. Failing either gives an absent directory, while nullopt is
    // kept for an entry that is declared but cut off by the end of the file.
    if (Index >= *DirectoryCount || kOptDataDirectories + 8 * (Index + 1) > *OptionalSize)
      return DataDirectory{0, 0};
    auto Rva = ReadLe<uint32_t>(Image, Optional + kOptDataDirectories + 8 * Index);
    auto Size = ReadLe<uint32_t>(Image, Optional + kOptDataDirectories + 8 * Index + 4);
    if (!Rva || !Size) return std::nullopt;
    return DataDirectory{*Rva, *Size};
  };
  auto Imports = Directory(kImportDirectory);
  auto Relocations = Directory(kBaseRelocDirectory);
  if (!Imports || !Relocations) return "data directories truncated";
  // For imports one nonzero field is enough to object, while for relocations one zero field is.
  if (Imports->Rva != 0 || Imports->Size != 0) return "has an import directory";
  if (Relocations->Rva == 0 || Relocations->Size == 0) return "no base relocation directory";

  // The section table starts where the declared optional header size ends, so the size stored in
  // the file counts here, not a fixed one.
  size_t Sections = Optional + *OptionalSize;
  bool EntryInCode = false;
  // The loop goes on after a match so that each remaining section header is still checked for
  // truncation.
  for (size_t i = 0; i < *SectionCount; ++i) {
    size_t Header = Sections + i * kSectionHeaderSize;
    auto VirtualSize = ReadLe<uint32_t>(Image, Header + 8);
    auto VirtualAddress = ReadLe<uint32_t>(Image, Header + 12);
    auto RawSize = ReadLe<uint32_t>(Image, Header + 16);
    auto Flags = ReadLe<uint32_t>(Image, Header + 36);
    if (!VirtualSize || !VirtualAddress || !RawSize || !Flags) return "section table truncated";
    // A section with no virtual size is measured by its raw size instead.
    uint64_t Extent = *VirtualSize != 0 ? *VirtualSize : *RawSize;
    // The end is exclusive and is summed in 64 bits, so an address near the top of the 32-bit
    // range cannot wrap around.
    bool Inside = *EntryPoint >= *VirtualAddress && *EntryPoint < uint64_t(*VirtualAddress) + Extent;
    if (Inside && (*Flags & kScnCntCode) && (*Flags & kScnMemExecute)) EntryInCode = true;
  }
  if (!EntryInCode) return "entry point outside code sections";
  return "";
}

// Reads the file afresh on each call, so damage done to one copy does not reach another test. A
// file that cannot be opened gives an empty vector.
Bytes ReadBuiltDriver() {
  std::ifstream File(RECOVERY_LAUNCH_EFI, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

// This and the helpers below dereference reads without checking them, so they need an image whose
// headers are intact. The damage test makes sure of that before it applies a change.
size_t PeHeader(const Bytes &Image) { return *ReadLe<uint32_t>(Image, kDosLfanew); }
size_t OptionalHeader(const Bytes &Image) { return PeHeader(Image) + 4 + kCoffHeaderSize; }

// RVA of the first section that holds no code.
uint32_t DataSectionRva(const Bytes &Image) {
  size_t Sections = OptionalHeader(Image) + *ReadLe<uint16_t>(Image, PeHeader(Image) + 4 + 16);
  for (size_t i = 0; i < *ReadLe<uint16_t>(Image, PeHeader(Image) + 4 + 2); ++i) {
    size_t Header = Sections + i * kSectionHeaderSize;
    if (!(*ReadLe<uint32_t>(Image, Header + 36) & kScnCntCode)) return *ReadLe<uint32_t>(Image, Header + 12);
  }
  // ADD_FAILURE lets the function go on to return a value, which a fatal assertion could not do in
  // a non-void function.
  ADD_FAILURE() << "the image has no data section";
  return 0;
}

// Writes the low byte first, matching ReadLe; at() throws on an offset past the end instead of
// writing outside the vector.
void Put16(Bytes &Image, size_t Offset, uint16_t Value) {
  Image.at(Offset) = uint8_t(Value);
  Image.at(Offset + 1) = uint8_t(Value >> 8);
}
void Put32(Bytes &Image, size_t Offset, uint32_t Value) {
  for (size_t i = 0; i < 4; ++i) Image.at(Offset + i) = uint8_t(Value >> (8 * i));
}

TEST(FirmwareImage, BuiltDriverHasTheHeadersOfABootServiceDriver) {
  Bytes Image = ReadBuiltDriver();
  // Stops here for an unreadable file, which would otherwise show up as a missing MZ signature.
  ASSERT_FALSE(Image.empty()) << "cannot read " << RECOVERY_LAUNCH_EFI;
  EXPECT_EQ(BootServiceDriverProblem(Image), "");
}

// Each way the headers could go wrong, applied to the real image, must be
// caught; otherwise the test above proves nothing.
struct Damage {
  // Also becomes the test name suffix, so it must be unique and made of letters, digits or
  // underscores.
  const char *Name;
  std::function<void(Bytes &)> Apply;
  // Must equal the text returned by BootServiceDriverProblem. As that function stops at its first
  // finding, the order of its checks matters to these cases.
  const char *Problem;
};
// Names the case in test listings instead of dumping the record's bytes.
void PrintTo(const Damage &D, std::ostream *Out) { *Out << D.Name; }

class FirmwareImageDamage : public testing::TestWithParam<Damage> {};

TEST_P(FirmwareImageDamage, IsReported) {
  Bytes Image = ReadBuiltDriver();
  ASSERT_EQ(BootServiceDriverProblem(Image), "") << "the undamaged image must pass first";
  GetParam().Apply(Image);
  EXPECT_EQ(BootServiceDriverProblem(Image), GetParam().Problem);
}

// Each case breaks as little as it can. ImportDirectory sets only the size and NoRelocDirectory
// clears only the address, so each half of those conditions is tested. FewDirectories declares 5
// entries, which leaves index 5 undeclared though its bytes are still there. EntryInDataSection
// points inside a real section, so only the code flags can reject it. CutInCoffHeader keeps 6
// bytes after the signature, enough for the machine and section count but not for the later
// fields.
INSTANTIATE_TEST_SUITE_P(
    Headers, FirmwareImageDamage,
    testing::Values(
        Damage{"NoMz", [](Bytes &I) { I[0] = 'X'; }, "no MZ signature"},
        Damage{"CutInDosHeader", [](Bytes &I) { I.resize(kDosLfanew + 2); }, "DOS header truncated"},
        Damage{"PeOffsetPastEnd", [](Bytes &I) { Put32(I, kDosLfanew, uint32_t(I.size() - 2)); }, "no PE signature"},
        Damage{"CutInCoffHeader", [](Bytes &I) { I.resize(PeHeader(I) + 10); }, "COFF header truncated"},
        Damage{"Machine386", [](Bytes &I) { Put16(I, PeHeader(I) + 4, 0x14C); }, "machine is not x86-64"},
        Damage{"RelocsStripped", [](Bytes &I) { I[PeHeader(I) + 4 + 18] |= kRelocsStripped; },
               "relocations stripped"},
        Damage{"Pe32Magic", [](Bytes &I) { Put16(I, OptionalHeader(I), 0x10B); }, "optional header is not PE32+"},
        Damage{"ApplicationSubsystem", [](Bytes &I) { Put16(I, OptionalHeader(I) + kOptSubsystem, 10); },
               "subsystem is not EFI boot service driver"},
        Damage{"ImportDirectory",
               [](Bytes &I) { Put32(I, OptionalHeader(I) + kOptDataDirectories + 8 * kImportDirectory + 4, 40); },
               "has an import directory"},
        Damage{"NoRelocDirectory",
               [](Bytes &I) { Put32(I, OptionalHeader(I) + kOptDataDirectories + 8 * kBaseRelocDirectory, 0); },
               "no base relocation directory"},
        Damage{"FewDirectories", [](Bytes &I) { Put32(I, OptionalHeader(I) + kOptNumberOfRvaAndSizes, 5); },
               "no base relocation directory"},
        Damage{"EntryInHeaders", [](Bytes &I) { Put32(I, OptionalHeader(I) + kOptEntryPoint, 0x10); },
               "entry point outside code sections"},
        Damage{"EntryInDataSection",
               [](Bytes &I) { Put32(I, OptionalHeader(I) + kOptEntryPoint, DataSectionRva(I)); },
               "entry point outside code sections"},
        Damage{"SectionTablePastEnd",
               [](Bytes &I) { I.resize(OptionalHeader(I) + *ReadLe<uint16_t>(I, PeHeader(I) + 4 + 16) + 8); },
               "section table truncated"}),
    [](const testing::TestParamInfo<Damage> &Info) { return std::string(Info.param.Name); });

}  // namespace
