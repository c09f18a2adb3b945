// The debug build's narration: the formatter's bounded output, what a
// succeeding and a failing launch say, and that the release image holds none
// of it. The host build narrates (hostfw/debug_console.h).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot/memory_type_information.h"
#include "boot/platform_checks.h"
#include "boot/usb_connect.h"
#include "core/debug_log.h"
#include "core/platform_config.h"
#include "core/settings_record.h"
#include "core/services.h"
#include "core/vendor_guids.h"
#include "devpath/boot_path_expansion.h"
#include "devpath/device_path.h"
#include "loadopt/boot_option_note.h"
#include "loadopt/load_option.h"
#include "messages/secure_boot_prompt.h"
#include "hostfw/boot_sectors.h"
#include "hostfw/memory_types.h"
#include "hostfw/path_builder.h"
#include "hostfw/pe_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/reset.h"
#include "recovery/launch_recovery.h"
#include "uefi/guids.h"
#include "uefi/status.h"

#ifndef RECOVERY_LAUNCH_EFI
#error "RECOVERY_LAUNCH_EFI must name the built driver image"
#endif
#ifndef RECOVERY_LAUNCH_DEBUG_EFI
#error "RECOVERY_LAUNCH_DEBUG_EFI must name the narrating driver image"
#endif

namespace {

using hostfw::Bytes;

const std::string Prefix = "RecoveryLaunch: ";

std::string Joined(const std::vector<std::string> &Lines) {
  std::string All;
  for (const std::string &Line : Lines) All += Line + "\n";
  return All;
}

std::vector<std::string> Prefixed(const std::vector<std::string> &Texts) {
  std::vector<std::string> Lines;
  for (const std::string &Text : Texts) Lines.push_back(Prefix + Text);
  return Lines;
}

// Each wanted text must be a whole line (after the prefix), in this order;
// other lines may come between.
::testing::AssertionResult SaysInOrder(const std::vector<std::string> &Lines, const std::vector<std::string> &Wanted) {
  size_t Next = 0;
  for (const std::string &Line : Lines)
    if (Next < Wanted.size() && Line == Prefix + Wanted[Next]) ++Next;
  if (Next == Wanted.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no line \"" << Prefix << Wanted[Next] << "\" (in order) in:\n"
                                       << Joined(Lines);
}

// A test's name from its case's own.
struct {
  template <typename CASE>
  std::string operator()(const ::testing::TestParamInfo<CASE> &Info) const {
    std::string Name;
    for (const char *c = Info.param.Name; *c; ++c) Name += isalnum(*c) ? *c : '_';
    return Name;
  }
} CaseName;

class DebugNarrationTest : public hostfw::PlatformTest {
 protected:
  const std::string &LastLine() const { return platform.debugConsole.Lines().back(); }
};

struct FormatCase {
  const char *Name;
  void (*Narrate)();
  std::string Expected;  // after the prefix
};
void PrintTo(const FormatCase &C, std::ostream *Out) { *Out << C.Name; }

const std::u16string LongName(100, u'x');
const Bytes ShortNodePath = {0x01, 0x01, 0x02, 0x00};
const Bytes LongPath = [] {
  Bytes Path;
  for (int i = 0; i < 20; ++i) Path.insert(Path.end(), {0x04, 0x04, 0x06, 0x00, 'a', 0});
  Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00});
  return Path;
}();

const FormatCase FormatCases[] = {
    {"decimals", [] { DebugNarrate("n ", UINT64(0), " ", ~UINT64(0), " ", INT64(-9223372036854775807 - 1)); },
     "n 0 18446744073709551615 -9223372036854775808"},
    {"hex and option numbers",
     [] { DebugNarrate(LogHex(0x2A), " Boot", LogOptionNumber(3), " ", LogOptionNumber(0x10000)); },
     "0x2A Boot0003 10000"},
    {"status names", [] { DebugNarrate(LogStatus(EFI_NOT_FOUND), " ", LogStatus(EFI_SUCCESS)); },
     "EFI_NOT_FOUND EFI_SUCCESS"},
    {"an unnamed status in hex", [] { DebugNarrate(LogStatus(0x8000000000000063ull)); }, "0x8000000000000063"},
    {"flags", [] { DebugNarrate(LogFlag(TRUE), " ", LogFlag(FALSE)); }, "TRUE FALSE"},
    {"a CHAR16 string, quoted", [] { DebugNarrate("file ", u"EFI\\Boot\\a.efi"); }, "file \"EFI\\Boot\\a.efi\""},
    // A name from a disk must not steer the console: escapes and non-ASCII
    // show as '?'.
    {"control and non-ASCII characters", [] { DebugNarrate(u"a\x1B[2J\u00E9\r\nb", " c\x07"); }, "\"a?[2J???b\" c?"},
    {"a missing string",
     [] { DebugNarrate(static_cast<const CHAR16 *>(nullptr), " ", static_cast<const CHAR8 *>(nullptr)); },
     "(none) (none)"},
    {"a long CHAR16 string is cut", [] { DebugNarrate(LongName.c_str()); },
     "\"" + std::string(DEBUG_STRING_MAX_CHARS, 'x') + "...\""},
    {"device path node kinds",
     [] {
       const Bytes Path = hostfw::Cat({hostfw::PciNode(0, 2), hostfw::GptPartitionNode(1, 2048, 4096, 1),
                                       hostfw::FileNode(u"a.efi"), hostfw::EndEntire()});
       DebugNarrate(LogPath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data())));
     },
     "01/01 04/01 04/04 7F/FF"},
    {"a node shorter than its header ends the walk",
     [] { DebugNarrate(LogPath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(ShortNodePath.data()))); },
     "01/01 (short node)"},
    {"a long path is cut",
     [] { DebugNarrate(LogPath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(LongPath.data()))); },
     [] {
       std::string Kinds;
       for (UINTN i = 0; i < DEBUG_PATH_MAX_NODES; ++i) Kinds += (i ? " " : "") + std::string("04/04");
       return Kinds + "...";
     }()},
    {"a long line is cut",
     [] {
       const std::string Text(300, 'y');
       DebugNarrate(Text.c_str(), 42);
     },
     std::string(DEBUG_LINE_MAX_TEXT, 'y') + "..."},
};

class NarrationFormatTest : public DebugNarrationTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(NarrationFormatTest, WritesOneBoundedLine) {
  GetParam().Narrate();
  ASSERT_EQ(platform.debugConsole.Lines().size(), 1u);
  EXPECT_EQ(LastLine(), Prefix + GetParam().Expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, NarrationFormatTest, ::testing::ValuesIn(FormatCases), CaseName);

class LaunchNarrationTest : public DebugNarrationTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform.StartDriver(), EFI_SUCCESS);
    platform.graphics.Install({{1280, 800}, {1920, 1080}, {1600, 1200}});
  }
  void AddVolume(bool Gpt, bool WithRecoveryLoader) {
    const Bytes Partition =
        Gpt ? hostfw::GptPartitionNode(1, 2048, 65536, 2) : hostfw::MbrPartitionNode(1, 2048, 65536);
    hostfw::FileTree Files = {{u"EFI\\Microsoft\\Boot\\bootmgfw.efi", WbmImage}};
    if (WithRecoveryLoader) Files[u"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi"] = RlImage;
    platform.files.AddVolume(hostfw::Cat({hostfw::PciNode(0, 2), Partition, hostfw::EndEntire()}), {Files});
  }
  const Bytes WbmImage = hostfw::BuildPeImage({.Payload = {0xC3, 'W'}});
  const Bytes RlImage = hostfw::BuildPeImage({.Payload = {0xC3, 'R'}});
};

TEST_F(LaunchNarrationTest, ASucceedingLaunchSaysWhatItChoseAndStarted) {
  AddVolume(false, true);
  AddVolume(true, true);
  platform.images.Define(RlImage, {EFI_SUCCESS, [](hostfw::ImageRun &) { return EFI_ABORTED; }});
  EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);

  EXPECT_TRUE(SaysInOrder(
      platform.debugConsole.Lines(),
      {"launch requested", "volume 1 of 2", "  not a GPT partition", "volume 2 of 2",
       "  open \"EFI\\Microsoft\\Boot\\bootmgfw.efi\": EFI_SUCCESS", "volume 2 chosen",
       "display: mode 1 (1920x1080), the largest of 3 modes (the preferred-resolution settings read 0, 0)",
       "gate: no drive has locking enabled, no reset", "boot \"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi\"",
       "vendor policy: allowed (vendor boot variables absent)",
       "record written at the new number Boot0000: EFI_SUCCESS", "LoadImage: EFI_SUCCESS",
       "StartImage: EFI_ABORTED, 0 bytes of exit data",
       "boot of \"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi\" ended: EFI_ABORTED",
       "boot \"EFI\\Microsoft\\Boot\\bootmgfw.efi\"", "record written at the new number Boot0001: EFI_SUCCESS",
       "StartImage: EFI_SUCCESS, 0 bytes of exit data", "launch ends with EFI_LOAD_ERROR"}));

  // The next launch finds both records stored.
  EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
  EXPECT_TRUE(
      SaysInOrder(platform.debugConsole.Lines(),
                  {"launch ends with EFI_LOAD_ERROR", "launch requested", "record found stored as Boot0000, reused",
                   "record found stored as Boot0001, reused", "launch ends with EFI_LOAD_ERROR"}));
  for (const std::string &Line : platform.debugConsole.Lines()) {
    EXPECT_EQ(Line.rfind(Prefix, 0), 0u) << Line;
    EXPECT_LE(Line.size(), Prefix.size() + DEBUG_LINE_MAX_TEXT + 3) << Line;
  }
}

TEST_F(LaunchNarrationTest, AFailingLaunchSaysWhereItStopped) {
  AddVolume(true, false);
  platform.SetPcd32(631, 1024);
  platform.SetPcd32(632, 768);
  platform.images.Define(WbmImage, {EFI_SECURITY_VIOLATION, nullptr});
  EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);

  EXPECT_TRUE(SaysInOrder(
      platform.debugConsole.Lines(),
      {"volume 1 chosen", "display: preferred 1024x768 (the preferred-resolution settings) offered by none of 3 modes, mode 0 set",
       "boot \"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi\"", "expansion: no file read there",
       "image: none found on any full path",
       "boot of \"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi\" ended: EFI_NOT_FOUND",
       "boot \"EFI\\Microsoft\\Boot\\bootmgfw.efi\"", "LoadImage: EFI_SECURITY_VIOLATION",
       "prompt: not shown, SecureBoot is not 1",
       "boot of \"EFI\\Microsoft\\Boot\\bootmgfw.efi\" ended: EFI_SECURITY_VIOLATION",
       "launch ends with EFI_LOAD_ERROR"}));
}

TEST_F(LaunchNarrationTest, NoVolumeEndsTheLaunchAtTheSearch) {
  AddVolume(false, true);
  EXPECT_EQ(LaunchRecovery(), EFI_NOT_FOUND);
  EXPECT_TRUE(SaysInOrder(platform.debugConsole.Lines(), {"launch requested", "  not a GPT partition",
                                                          "no volume holds a loader: launch ends with EFI_NOT_FOUND"}));
  EXPECT_TRUE(platform.debugConsole.LinesWith("display:").empty());
}

// What a read of each kind of setting says, and that a read repeating the
// last one narrated for its setting says nothing (the display choice reads
// its two settings once for every mode).
struct SettingCase {
  const char *Name;
  void (*Arrange)(hostfw::Platform &);
  void (*Read)();
  std::vector<std::string> Expected;  // every line, after the prefix
};
void PrintTo(const SettingCase &C, std::ostream *Out) { *Out << C.Name; }

constexpr SETTING_TOKEN AllAbsent[PLATFORM_SETTING_COUNT] = {};
void NoArrangement(hostfw::Platform &) {}

const SettingCase SettingCases[] = {
    {"a 32-bit setting, by name and token",
     [](hostfw::Platform &P) { P.SetPcd32(631, 1024); },
     [] { PcdGet32(PLATFORM_SETTING::PREFERRED_HORIZONTAL_RESOLUTION); },
     {"setting PREFERRED_HORIZONTAL_RESOLUTION (token 631) reads 1024"}},
    {"an absent setting",
     [](hostfw::Platform &P) { P.SetDriverSettings(MakeSettingsRecord(AllAbsent, PLATFORM_TOKEN_SPACE_GUID)); },
     [] {
       PcdGetBool(PLATFORM_SETTING::COLD_RESET_GATE_OFF);
       PcdGet32(PLATFORM_SETTING::PREFERRED_VERTICAL_RESOLUTION);
       PiPcdGetBool(PLATFORM_SETTING::MEMORY_TYPE_RESET_PERMIT);
       PcdSetBool(PLATFORM_SETTING::USB_HOSTS_CONNECTED, TRUE);
     },
     {"setting COLD_RESET_GATE_OFF absent, reads FALSE", "setting PREFERRED_VERTICAL_RESOLUTION absent, reads 0",
      "setting MEMORY_TYPE_RESET_PERMIT absent, reads FALSE", "setting USB_HOSTS_CONNECTED absent, not written"}},
    {"no PCD protocol",
     [](hostfw::Platform &P) {
       P.pcd.RemoveTokenProtocol();
       P.pcd.RemovePiProtocol();
     },
     [] {
       PcdGetBool(PLATFORM_SETTING::ENCRYPTED_BOOT_MODE_ENABLE);
       PiPcdGetBool(PLATFORM_SETTING::MEMORY_TYPE_RESET_PERMIT);
     },
     {"setting ENCRYPTED_BOOT_MODE_ENABLE (token 619) reads FALSE (no PCD protocol)",
      "setting MEMORY_TYPE_RESET_PERMIT (token 2) reads FALSE (no PI PCD protocol)"}},
    {"the PI setting",
     [](hostfw::Platform &P) { P.SetPiPcdBool(PLATFORM_TOKEN_SPACE_GUID, 2, true); },
     [] { PiPcdGetBool(PLATFORM_SETTING::MEMORY_TYPE_RESET_PERMIT); },
     {"setting MEMORY_TYPE_RESET_PERMIT (token 2 of the record's token space) reads TRUE"}},
    {"a repeated read is said once", NoArrangement,
     [] {
       for (int i = 0; i < 5; ++i) {
         PcdGet32(PLATFORM_SETTING::PREFERRED_HORIZONTAL_RESOLUTION);
         PcdGet32(PLATFORM_SETTING::PREFERRED_VERTICAL_RESOLUTION);
       }
     },
     {"setting PREFERRED_HORIZONTAL_RESOLUTION (token 631) reads 0",
      "setting PREFERRED_VERTICAL_RESOLUTION (token 632) reads 0"}},
    {"a write, and the read after it", NoArrangement,
     [] {
       PcdGetBool(PLATFORM_SETTING::USB_HOSTS_CONNECTED);
       PcdSetBool(PLATFORM_SETTING::USB_HOSTS_CONNECTED, TRUE);
       PcdGetBool(PLATFORM_SETTING::USB_HOSTS_CONNECTED);
       PcdGetBool(PLATFORM_SETTING::USB_HOSTS_CONNECTED);
     },
     {"setting USB_HOSTS_CONNECTED (token 527) reads FALSE",
      "setting USB_HOSTS_CONNECTED (token 527) set to TRUE: EFI_SUCCESS",
      "setting USB_HOSTS_CONNECTED (token 527) reads TRUE"}},
};

class SettingNarrationTest : public DebugNarrationTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingNarrationTest, SaysWhatEachSettingRead) {
  platform.AttachDriver();
  GetParam().Arrange(platform);
  GetParam().Read();
  EXPECT_EQ(platform.debugConsole.Lines(), Prefixed(GetParam().Expected));
}
INSTANTIATE_TEST_SUITE_P(Cases, SettingNarrationTest, ::testing::ValuesIn(SettingCases), CaseName);

// A launch reads the display settings once for every mode; its narration
// says each of them once, and the next launch says them again.
TEST_F(LaunchNarrationTest, EachLaunchSaysTheDisplaySettingsOnce) {
  AddVolume(true, true);
  LaunchRecovery();
  LaunchRecovery();
  EXPECT_EQ(platform.debugConsole.LinesWith("setting PREFERRED_HORIZONTAL_RESOLUTION").size(), 2u);
  EXPECT_EQ(platform.debugConsole.LinesWith("setting PREFERRED_VERTICAL_RESOLUTION").size(), 2u);
  // The display line names the settings by their role: token numbers are
  // the platform's, and the setting lines give them.
  for (const std::string &Line : platform.debugConsole.LinesWith("display:"))
    EXPECT_EQ(Line.find("631"), std::string::npos) << Line;
}

// How the record's number came about, for each way a stored record is found.
struct LookupCase {
  const char *Name;
  void (*BeforeSecondLaunch)(hostfw::Platform &);
  std::vector<std::string> Expected;  // in order, among the second launch's lines
};
void PrintTo(const LookupCase &C, std::ostream *Out) { *Out << C.Name; }

const LookupCase LookupCases[] = {
    {"through the driver's note", [](hostfw::Platform &) {},
     {"lookup: Boot0000, noted in F11BootOptions, holds the record", "record found stored as Boot0000, reused"}},
    {"listed in BootOrder",
     [](hostfw::Platform &P) {
       P.variables.Set(u"BootOrder", EFI_GLOBAL_VARIABLE,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                       {0x00, 0x00});
     },
     {"lookup: Boot0000, listed in BootOrder, holds the record", "record found stored as Boot0000, reused"}},
    {"by the variable walk, the note gone",
     [](hostfw::Platform &P) { P.variables.Erase(BOOT_OPTION_NOTE_NAME, VENDOR_VARIABLE_GUID); },
     {"lookup: Boot0000, found by the variable walk, holds the record", "record found stored as Boot0000, reused"}},
    {"gone, written again",
     [](hostfw::Platform &P) {
       P.variables.Erase(u"Boot0000", EFI_GLOBAL_VARIABLE);
       P.variables.Erase(u"Boot0001", EFI_GLOBAL_VARIABLE);
     },
     {"lookup: no stored option holds the record (2 noted; the variable walk complete)",
      "record written at the new number Boot0000: EFI_SUCCESS"}},
    {"a note that is not the driver's",
     [](hostfw::Platform &P) {
       P.variables.Erase(BOOT_OPTION_NOTE_NAME, VENDOR_VARIABLE_GUID);
       P.variables.Erase(u"Boot0000", EFI_GLOBAL_VARIABLE);
       P.variables.Erase(u"Boot0001", EFI_GLOBAL_VARIABLE);
       P.variables.Set(BOOT_OPTION_NOTE_NAME, VENDOR_VARIABLE_GUID, BOOT_OPTION_NOTE_ATTRIBUTES, {'x', 'y', 'z'});
     },
     {"lookup: the F11BootOptions note unreadable: EFI_INCOMPATIBLE_VERSION",
      "lookup: no stored option holds the record (0 noted; the variable walk complete)",
      "Boot0000 not noted in F11BootOptions: EFI_INCOMPATIBLE_VERSION",
      "record written at the new number Boot0000: EFI_SUCCESS"}},
};

class LookupNarrationTest : public LaunchNarrationTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupNarrationTest, SaysHowTheRecordsNumberWasFound) {
  AddVolume(true, true);
  platform.images.Define(RlImage, {EFI_SUCCESS, [](hostfw::ImageRun &) { return EFI_ABORTED; }});
  LaunchRecovery();
  ASSERT_TRUE(SaysInOrder(platform.debugConsole.Lines(),
                          {"lookup: no stored option holds the record (0 noted; the variable walk complete)",
                           "record written at the new number Boot0000: EFI_SUCCESS"}));
  GetParam().BeforeSecondLaunch(platform);
  const size_t FirstLaunchLines = platform.debugConsole.Lines().size();
  LaunchRecovery();
  const std::vector<std::string> Second(platform.debugConsole.Lines().begin() + FirstLaunchLines,
                                        platform.debugConsole.Lines().end());
  EXPECT_TRUE(SaysInOrder(Second, GetParam().Expected));
}
INSTANTIATE_TEST_SUITE_P(Cases, LookupNarrationTest, ::testing::ValuesIn(LookupCases), CaseName);

// Each step of a short form's expansion: which volume or device served, and
// what was left out.
struct ExpansionCase {
  const char *Name;
  hostfw::Bytes (*Arrange)(hostfw::Platform &);  // gives the option's path
  std::vector<std::string> Expected;             // in order, among the lines
};
void PrintTo(const ExpansionCase &C, std::ostream *Out) { *Out << C.Name; }

const Bytes Acpi = hostfw::AcpiRootNode();
Bytes SataDisk(UINT8 Port) {
  return hostfw::Path({Acpi, hostfw::PciNode(0, 0x1F),
                       hostfw::Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {Port, 0, 0xFF, 0xFF, 0, 0})});
}
Bytes UsbPort(UINT8 Port) {
  return hostfw::Path({Acpi, hostfw::PciNode(0, 0x14), hostfw::Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {Port, 0})});
}
Bytes UriNode(const std::string &Text) {
  return hostfw::Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, Bytes(Text.begin(), Text.end()));
}

const ExpansionCase ExpansionCases[] = {
    {"a file name, removable media first",
     [](hostfw::Platform &P) {
       P.disks.AddGptVolume(P.disks.AddGptDisk(SataDisk(0)));
       P.disks.AddVolumeDisk(UsbPort(1), {}, {.Blocks = 16, .Removable = true});
       return hostfw::Path({hostfw::FileNode(u"\\EFI\\x.efi")});
     },
     {"expansion: file name short form, first full path", "expansion: the file name on volume 2 of 2 (removable)",
      "expansion: file name short form, next full path", "expansion: the file name on volume 1 of 2 (fixed)",
      "expansion: file name short form, next full path", "expansion: no further volume for the file name among 2"}},
    {"a whole disk, a volume left out by its label",
     [](hostfw::Platform &P) {
       const EFI_HANDLE Disk = P.disks.AddGptDisk(SataDisk(0));
       P.disks.AddGptVolume(Disk, hostfw::VolumeSpec{{}, u"RECOVERY"});
       P.disks.AddGptVolume(Disk, hostfw::VolumeSpec{{}, u"DATA"});
       P.labelFilter.Install({u"RECOVERY"});
       return SataDisk(0);
     },
     {"expansion: whole device, first full path", "expansion: volume 1 of 2 left out by its label",
      "expansion: the default boot file on volume 2 of 2, on the device", "expansion: whole device, next full path",
      "expansion: volume 1 of 2 left out by its label", "expansion: no further volume on the device among 2"}},
    {"a URI, asked of each Load File device",
     [](hostfw::Platform &P) {
       P.loadFiles.AddDevice(hostfw::Path({Acpi, hostfw::PciNode(0, 3), UriNode("http://x/")}),
                             hostfw::BuildPeImage());
       return hostfw::Path({UriNode("http://boot.example/recovery.efi")});
     },
     {"expansion: URI, first full path", "expansion: Load File device answers EFI_BUFFER_TOO_SMALL, " +
                                             std::to_string(hostfw::BuildPeImage().size()) + " bytes: the image"}},
    {"a Load File path no device serves",
     [](hostfw::Platform &P) {
       P.loadFiles.AddDevice(hostfw::Path({Acpi, hostfw::PciNode(0, 3)}), hostfw::BuildPeImage());
       return hostfw::Path({Acpi, hostfw::PciNode(0, 4)});
     },
     {"expansion: Load File device, first full path",
      "expansion: none of 1 Load File devices is the one the path names"}},
};

class ExpansionNarrationTest : public DebugNarrationTest, public ::testing::WithParamInterface<ExpansionCase> {};

TEST_P(ExpansionNarrationTest, SaysEachStep) {
  platform.AttachDriver();
  DxeServices = &platform.dxe.Table;
  const Bytes Option = GetParam().Arrange(platform);
  EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
  for (int i = 0; i < 10; ++i) {
    EFI_DEVICE_PATH_PROTOCOL *Next = NextFullBootPath(hostfw::AsPath(Option), Previous);
    if (Previous != nullptr) BootServices->FreePool(Previous);
    Previous = Next;
    if (Next == nullptr) break;
  }
  EXPECT_TRUE(SaysInOrder(platform.debugConsole.Lines(), GetParam().Expected));
}
INSTANTIATE_TEST_SUITE_P(Cases, ExpansionNarrationTest, ::testing::ValuesIn(ExpansionCases), CaseName);

// The memory type measure says why it wrote nothing as well as what it wrote.
struct MemoryTypeCase {
  const char *Name;
  void (*Arrange)(hostfw::Platform &);
  bool Resets;
  std::vector<std::string> Expected;  // every line, after the prefix
};
void PrintTo(const MemoryTypeCase &C, std::ostream *Out) { *Out << C.Name; }

constexpr UINT32 AcpiNvs = 10;
constexpr UINT32 NvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// The HOB had 100 pages; this start used Used.
void InstallCounts(hostfw::Platform &P, EFI_BOOT_MODE Mode, UINT32 Used, bool Stored) {
  if (Stored)
    P.SetVariable(u"MemoryTypeInformation", MEMORY_TYPE_INFORMATION_GUID, NvBs, hostfw::MemoryTypeArray({{6, 1}}));
  hostfw::InstallMemoryTypeInformation(P, Mode, hostfw::MemoryTypeArray({{AcpiNvs, 100}}),
                                       hostfw::MemoryTypeArray({{AcpiNvs, Used}}));
}

const MemoryTypeCase MemoryTypeCases[] = {
    {"no memory type HOB", NoArrangement, false,
     {"memory type information: no table of this start's use or no HOB; skipped"}},
    {"a recovery boot", [](hostfw::Platform &P) { InstallCounts(P, BOOT_IN_RECOVERY_MODE, 120, false); }, false,
     {"memory type information: no boot mode, or a recovery boot; skipped"}},
    {"first stored", [](hostfw::Platform &P) { InstallCounts(P, BOOT_WITH_FULL_CONFIGURATION, 90, false); }, false,
     {"memory type information: page counts written, first stored"}},
    {"unchanged", [](hostfw::Platform &P) { InstallCounts(P, BOOT_WITH_FULL_CONFIGURATION, 90, true); }, false,
     {"memory type information: page counts unchanged, nothing written"}},
    {"the write refused",
     [](hostfw::Platform &P) {
       InstallCounts(P, BOOT_WITH_FULL_CONFIGURATION, 90, false);
       P.variables.FailWrites(u"MemoryTypeInformation", MEMORY_TYPE_INFORMATION_GUID, EFI_OUT_OF_RESOURCES);
     },
     false, {"memory type information: page counts not written: EFI_OUT_OF_RESOURCES"}},
    {"changed counts, both switches on",
     [](hostfw::Platform &P) {
       InstallCounts(P, BOOT_WITH_FULL_CONFIGURATION, 120, true);
       P.SetPcdBool(629, true);
       P.SetPiPcdBool(PLATFORM_TOKEN_SPACE_GUID, 2, true);
     },
     true,
     {"memory type information: page counts written, changed",
      "setting MEMORY_TYPE_RESET_ENABLE (token 629) reads TRUE",
      "setting MEMORY_TYPE_RESET_PERMIT (token 2 of the record's token space) reads TRUE",
      "memory type information: cold reset for the changed counts"}},
};

class MemoryTypeNarrationTest : public DebugNarrationTest, public ::testing::WithParamInterface<MemoryTypeCase> {};

TEST_P(MemoryTypeNarrationTest, SaysWhatTheMeasureDid) {
  platform.AttachDriver();
  GetParam().Arrange(platform);
  if (GetParam().Resets)
    EXPECT_TRUE(hostfw::ExpectReset([] { UpdateMemoryTypeInformation(TRUE); }).has_value());
  else
    UpdateMemoryTypeInformation(TRUE);
  EXPECT_EQ(platform.debugConsole.Lines(), Prefixed(GetParam().Expected));
}
INSTANTIATE_TEST_SUITE_P(Cases, MemoryTypeNarrationTest, ::testing::ValuesIn(MemoryTypeCases), CaseName);

// The encrypted-disk measures: whether the option's disk needs them, the
// platform mode switch with the modes it sets and puts back, and the USB
// connect.
struct EncryptedDiskCase {
  const char *Name;
  void (*Arrange)(hostfw::Platform &, EFI_HANDLE Volume);
  std::vector<std::string> Expected;  // every line, after the prefix
};
void PrintTo(const EncryptedDiskCase &C, std::ostream *Out) { *Out << C.Name; }

void EncryptWithConsent(hostfw::Platform &P, EFI_HANDLE Volume) {
  P.disks.Write(Volume, 0, hostfw::BitLockerBootSector());
  Bytes Flags(20, 0xFF);
  Flags[19] = 1;
  P.SetVariable(u"FactoryConfigFlags", FACTORY_CONFIG_FLAGS_GUID, hostfw::kNvBsRt, Flags);
  P.SetPcdBool(619, true);
  P.vendor.InstallPlatformMode(7);
  P.SetCmos(USB_CONNECT_CMOS_REGISTER, 0);
}

const EncryptedDiskCase EncryptedDiskCases[] = {
    {"a plain disk", [](hostfw::Platform &, EFI_HANDLE) {},
     {"encrypted disk: the option's disk holds no encrypted volume, no measures"}},
    {"the mode switched and put back", EncryptWithConsent,
     {"setting ENCRYPTED_BOOT_MODE_ENABLE (token 619) reads TRUE",
      "encrypted disk: platform mode 2 set for the boot, mode 7 put back after it",
      "encrypted disk: the USB connect is not asked for"}},
    {"the mode before unreadable",
     [](hostfw::Platform &P, EFI_HANDLE Volume) {
       EncryptWithConsent(P, Volume);
       P.FailCall("PlatformMode.ReadMode", 1, EFI_DEVICE_ERROR);
     },
     {"setting ENCRYPTED_BOOT_MODE_ENABLE (token 619) reads TRUE",
      "encrypted disk: platform mode 2 set for the boot; the mode before could not be read and is not put back",
      "encrypted disk: the USB connect is not asked for"}},
    {"no consent, the USB connect asked for",
     [](hostfw::Platform &P, EFI_HANDLE Volume) {
       EncryptWithConsent(P, Volume);
       P.SetPcdBool(619, false);
       P.SetCmos(USB_CONNECT_CMOS_REGISTER, USB_CONNECT_CMOS_ENABLE);
     },
     {"setting ENCRYPTED_BOOT_MODE_ENABLE (token 619) reads FALSE",
      "encrypted disk: the platform mode switch is not allowed (FactoryConfigFlags or the setting), mode kept",
      "encrypted disk: the USB connect is asked for", "setting USB_HOSTS_CONNECTED (token 527) reads FALSE",
      "encrypted disk: USB host controllers connected: EFI_NOT_FOUND"}},
};

class EncryptedDiskNarrationTest : public DebugNarrationTest, public ::testing::WithParamInterface<EncryptedDiskCase> {};

TEST_P(EncryptedDiskNarrationTest, SaysWhichMeasuresRan) {
  platform.AttachDriver();
  const Bytes DiskPath = hostfw::Path({Acpi, hostfw::PciNode(2, 0x1F)});
  const EFI_HANDLE Volume = platform.disks.AddMbrVolume(platform.disks.AddMbrDisk(DiskPath), std::nullopt);
  GetParam().Arrange(platform, Volume);
  // The file on the volume, as the recovery record names it.
  Bytes FilePath = hostfw::PathBytes(DevPathOfHandle(Volume));
  const Bytes File = hostfw::FileNode(u"a.efi");
  FilePath.insert(FilePath.end() - 4, File.begin(), File.end());
  BOOT_LOAD_OPTION Option = {};
  ASSERT_EQ(InitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                                 u"a", hostfw::AsPath(FilePath), nullptr, 0, nullptr),
            EFI_SUCCESS);
  RestorePlatformMode(PrepareEncryptedDiskBoot(&Option));
  FreeLoadOption(&Option);
  EXPECT_EQ(platform.debugConsole.Lines(), Prefixed(GetParam().Expected));
}
INSTANTIATE_TEST_SUITE_P(Cases, EncryptedDiskNarrationTest, ::testing::ValuesIn(EncryptedDiskCases), CaseName);

// The Secure Boot prompt: whether it was shown, and the language of each
// text with the PlatformLang that chose it.
struct PromptCase {
  const char *Name;
  bool Dialog;
  bool Suppressed;
  const char *PlatformLang;  // nullptr: none
  std::vector<std::string> Expected;  // every line, after the prefix
};
void PrintTo(const PromptCase &C, std::ostream *Out) { *Out << C.Name; }

// The lines of a prompt shown in Language: its title and its two lines.
std::vector<std::string> ShownIn(const std::string &Language, const std::string &PlatformLang) {
  std::vector<std::string> Lines;
  for (int Id : {2, 6, 7})
    Lines.push_back("message " + std::to_string(Id) + ": language " + Language + " (PlatformLang " + PlatformLang + ")");
  Lines.push_back("prompt: shown, title present, 2 lines");
  return Lines;
}

const PromptCase PromptCases[] = {
    {"in the platform's language", true, false, "de-DE", ShownIn("de-DE", "de-DE")},
    // A tag from a variable must not steer the console either.
    {"a language no package has", true, false, "xx-\x1B[2J", ShownIn("en-US", "xx-?[2J")},
    {"no PlatformLang", true, false, nullptr, ShownIn("en-US", "(none)")},
    {"no dialog service", false, false, "de-DE", {"prompt: not shown, the platform has no dialog service"}},
    {"suppressed", true, true, "de-DE", {"prompt: suppressed by the platform's prompt policy"}},
};

class PromptNarrationTest : public DebugNarrationTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptNarrationTest, SaysWhetherItWasShownAndInWhichLanguage) {
  const PromptCase &C = GetParam();
  platform.hii.Install();
  ASSERT_EQ(platform.StartDriver(), EFI_SUCCESS);
  platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE,
                       EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
  if (C.Dialog) platform.prompt.InstallDialog();
  if (C.Suppressed) platform.prompt.InstallPolicy(true);
  if (C.PlatformLang != nullptr) {
    Bytes Tag(C.PlatformLang, C.PlatformLang + strlen(C.PlatformLang) + 1);
    platform.SetVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Tag);
  }
  ShowSecureBootFailurePrompt();
  EXPECT_EQ(platform.debugConsole.Lines(), Prefixed(C.Expected));
}
INSTANTIATE_TEST_SUITE_P(Cases, PromptNarrationTest, ::testing::ValuesIn(PromptCases), CaseName);

std::string FileBytes(const char *Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

bool HoldsPrefix(const std::string &Image) {
  std::string Wide;
  for (char c : Prefix) Wide += std::string{c, '\0'};
  return Image.find(Prefix) != std::string::npos || Image.find(Wide) != std::string::npos;
}

TEST(NarrationImages, TheReleaseImageHoldsNoNarrationAndTheDebugImageDoes) {
  const std::string Release = FileBytes(RECOVERY_LAUNCH_EFI);
  const std::string Debug = FileBytes(RECOVERY_LAUNCH_DEBUG_EFI);
  ASSERT_FALSE(Release.empty()) << RECOVERY_LAUNCH_EFI;
  ASSERT_FALSE(Debug.empty()) << RECOVERY_LAUNCH_DEBUG_EFI;
  // The same search finds the text where it is, so its absence means something.
  EXPECT_TRUE(HoldsPrefix(Debug));
#ifdef RECOVERY_LAUNCH_NARRATES
  GTEST_SKIP() << "this build was configured with RL_DEBUG_LOG=ON: RecoveryLaunch.efi narrates";
#else
  EXPECT_FALSE(HoldsPrefix(Release));
  EXPECT_LT(Release.size(), Debug.size());
#endif
}

}  // namespace
