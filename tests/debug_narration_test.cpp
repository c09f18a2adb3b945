// The debug build's narration: the formatter's bounded output, what a
// succeeding and a failing launch say, and that the release image holds none
// of it. The host build narrates (hostfw/debug_console.h).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/debug_log.h"
#include "core/platform_config.h"
#include "hostfw/path_builder.h"
#include "hostfw/pe_builder.h"
#include "hostfw/platform_test.h"
#include "recovery/launch_recovery.h"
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
INSTANTIATE_TEST_SUITE_P(Cases, NarrationFormatTest, ::testing::ValuesIn(FormatCases), [](const auto &Info) {
  std::string Name;
  for (const char *c = Info.param.Name; *c; ++c) Name += isalnum(*c) ? *c : '_';
  return Name;
});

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
       "setting PREFERRED_HORIZONTAL_RESOLUTION (token 631) reads 0",
       "setting PREFERRED_VERTICAL_RESOLUTION (token 632) reads 0",
       "display: mode 1 (1920x1080), the largest of 3 modes (the preferred-resolution settings read 0, 0)",
       "gate: no drive has locking enabled, no reset", "boot \"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi\"",
       "vendor policy: allowed (vendor boot variables absent)",
       "record written at the new number Boot0000: EFI_SUCCESS", "LoadImage: EFI_SUCCESS",
       "StartImage: EFI_ABORTED, 0 bytes of exit data",
       "boot of \"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi\" ended: EFI_ABORTED",
       "boot \"EFI\\Microsoft\\Boot\\bootmgfw.efi\"", "record written at the new number Boot0001: EFI_SUCCESS",
       "StartImage: EFI_SUCCESS, 0 bytes of exit data", "launch ends with EFI_LOAD_ERROR"}));

  // Read once per mode, narrated once while the answer stays the same.
  EXPECT_EQ(platform.debugConsole.LinesWith("setting PREFERRED_HORIZONTAL_RESOLUTION").size(), 1u);
  EXPECT_EQ(platform.debugConsole.LinesWith("setting PREFERRED_VERTICAL_RESOLUTION").size(), 1u);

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

// On a platform without the settings, the lines say so by the names a
// settings file uses, and name no token the driver did not read.
TEST_F(LaunchNarrationTest, AbsentSettingsAreNarratedByNameWithNoToken) {
  constexpr SETTING_TOKEN AllAbsent[PLATFORM_SETTING_COUNT] = {};
  platform.SetDriverSettings(MakeSettingsRecord(AllAbsent, PLATFORM_TOKEN_SPACE_GUID));
  platform.SetPcd32(631, 1014831420);
  platform.SetPcd32(632, 1014831420);
  AddVolume(true, true);
  EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);

  EXPECT_TRUE(SaysInOrder(platform.debugConsole.Lines(),
                          {"volume 1 chosen", "setting PREFERRED_HORIZONTAL_RESOLUTION absent, reads 0",
                           "setting PREFERRED_VERTICAL_RESOLUTION absent, reads 0",
                           "display: mode 1 (1920x1080), the largest of 3 modes (the preferred-resolution settings "
                           "read 0, 0)"}));
  EXPECT_TRUE(platform.debugConsole.LinesWith("(token ").empty()) << Joined(platform.debugConsole.Lines());
  EXPECT_TRUE(platform.debugConsole.LinesWith("631").empty()) << Joined(platform.debugConsole.Lines());
}

// A read after a write is narrated again even when it gives the same answer:
// it is the platform's answer to the write.
TEST_F(DebugNarrationTest, ASettingWriteAndTheReadAfterItAreNarrated) {
  platform.AttachDriver();
  EXPECT_FALSE(PcdGetBool(PLATFORM_SETTING::USB_HOSTS_CONNECTED));
  EXPECT_FALSE(PcdGetBool(PLATFORM_SETTING::USB_HOSTS_CONNECTED));
  platform.FailCall("TokenPcd.SetBool", 1, EFI_UNSUPPORTED);
  PcdSetBool(PLATFORM_SETTING::USB_HOSTS_CONNECTED, TRUE);
  EXPECT_FALSE(PcdGetBool(PLATFORM_SETTING::USB_HOSTS_CONNECTED));
  EXPECT_EQ(platform.debugConsole.LinesWith("USB_HOSTS_CONNECTED"),
            (std::vector<std::string>{Prefix + "setting USB_HOSTS_CONNECTED (token 527) reads FALSE",
                                      Prefix + "setting USB_HOSTS_CONNECTED (token 527) set to TRUE: EFI_UNSUPPORTED",
                                      Prefix + "setting USB_HOSTS_CONNECTED (token 527) reads FALSE"}));
}

TEST_F(LaunchNarrationTest, NoVolumeEndsTheLaunchAtTheSearch) {
  AddVolume(false, true);
  EXPECT_EQ(LaunchRecovery(), EFI_NOT_FOUND);
  EXPECT_TRUE(SaysInOrder(platform.debugConsole.Lines(), {"launch requested", "  not a GPT partition",
                                                          "no volume holds a loader: launch ends with EFI_NOT_FOUND"}));
  EXPECT_TRUE(platform.debugConsole.LinesWith("display:").empty());
}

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
