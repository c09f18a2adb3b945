// The recovery launch on the simulated platform: which volume is chosen, the
// two boot attempts and what their images see, and what a launch leaves
// behind (files, pool, stored options) whatever happens.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/vendor_guids.h"
#include "devpath/volume_root.h"
#include "hostfw/path_builder.h"
#include "hostfw/pe_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "loadopt/boot_option_note.h"
#include "loadopt/load_option.h"
#include "loadopt/load_option_variable.h"
#include "recovery/launch_recovery.h"
#include "uefi/guids.h"
#include "uefi/protocols/graphics_output.h"
#include "uefi/protocols/simple_file_system.h"
#include "uefi/protocols/storage_security_command.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;
using hostfw::Path;

// These two files make a volume eligible. The same strings build the file trees, the expected
// device paths and the expected File.Open names, so the code must open the files under exactly
// this spelling.
const std::u16string WBM = u"EFI\\Microsoft\\Boot\\bootmgfw.efi";
const std::u16string RL = u"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi";

// A file system whose OpenVolume counts its calls and answers as told.
UINTN StandInOpens = 0;
// The counter and this result are globals because OpenVolume is a plain function pointer that
// cannot carry captured state. SetUp resets both, so nothing carries over from one test to the
// next.
EFI_STATUS StandInResult = EFI_DEVICE_ERROR;
// Every file system built on this function shares the one counter, so StandInOpens is the sum over
// all of them.
EFI_STATUS EFIAPI StandInOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **Root) {
  ++StandInOpens;
  // What a failing volume may leave behind: nothing a caller can use.
  *Root = reinterpret_cast<EFI_FILE_PROTOCOL *>(UINTN(0x10));
  return StandInResult;
}

class RecoveryLaunchTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no launch runs on a platform
    // whose driver did not start.
    ASSERT_EQ(platform.StartDriver(), EFI_SUCCESS);
    platform.statusCodes.Install();
    StandInOpens = 0;
    StandInResult = EFI_DEVICE_ERROR;
    platform.images.Define(WbmImage, {EFI_SUCCESS, [](hostfw::ImageRun &) { return EFI_SUCCESS; }});
  }
  void TearDown() override {
    // Checked after every test, so a launch that leaves a file open on any path fails here even if
    // the test itself looks at something else.
    EXPECT_EQ(platform.files.OpenHandles(), 0u) << "file handles left open";
    hostfw::PlatformTest::TearDown();
  }

  // The result has no end node, so callers can append a file node or the terminator. Device goes
  // into the PCI node, which keeps the paths of several volumes apart.
  Bytes PartitionNodes(uint8_t Device, bool Gpt) const {
    return hostfw::Cat({hostfw::PciNode(0, Device), Gpt ? hostfw::GptPartitionNode(1, 2048, 65536, Device)
                                                        : hostfw::MbrPartitionNode(1, 2048, 65536)});
  }
  // Each volume also holds BOOTX64.EFI, so one added with both flags false still has a file on it
  // and must be rejected for lacking the two that count.
  EFI_HANDLE AddVolume(const Bytes &Nodes, bool Wbm, bool Rl) {
    hostfw::FileTree Files = {{u"EFI\\BOOT\\BOOTX64.EFI", WbmImage}};
    if (Wbm) Files[WBM] = WbmImage;
    if (Rl) Files[RL] = RlImage;
    return platform.files.AddVolume(hostfw::Cat({Nodes, hostfw::EndEntire()}), {Files});
  }
  std::vector<std::u16string> Opened() const {
    std::vector<std::u16string> Names;
    // The recorded text is widened character by character, which is right only for ASCII file
    // names such as the ones used here.
    for (const std::string &A : platform.CallArgs("File.Open")) Names.emplace_back(A.begin(), A.end());
    return Names;
  }
  // The file each started image was loaded from.
  std::vector<Bytes> StartedPaths() const {
    std::vector<Bytes> Paths;
    for (const hostfw::ImageRun &Run : platform.images.Runs) Paths.push_back(Run.DevicePath);
    return Paths;
  }
  Bytes FileOn(const Bytes &Nodes, const std::u16string &File) const {
    return hostfw::Cat({Nodes, hostfw::FileNode(File), hostfw::EndEntire()});
  }

  // The firmware's own options Boot0000-Boot0003, with Boot0000 left out of
  // BootOrder (a hot-key target, or an entry a user took out of the order).
  void StoreFirmwareOptions() {
    for (UINT16 Number = 0; Number < 4; ++Number) {
      BOOT_LOAD_OPTION Stored = {};
      const std::u16string Description = u"Firmware option " + std::u16string(1, char16_t(u'0' + Number));
      const Bytes FilePath = Path({hostfw::PciNode(0, UINT8(8 + Number))});
      ASSERT_EQ(InitializeLoadOption(&Stored, Number, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                                     Description.c_str(), AsPath(FilePath), nullptr, 0, nullptr),
                EFI_SUCCESS);
      ASSERT_EQ(WriteLoadOptionVariable(&Stored), EFI_SUCCESS);
      FreeLoadOption(&Stored);
    }
    platform.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, hostfw::Le16Bytes({1, 2, 3}));
  }

  // Boot#### writes the platform has seen so far.
  std::ptrdiff_t OptionWrites() const {
    const std::vector<std::string> Names = platform.CallArgs("SetVariable");
    return std::count_if(Names.begin(), Names.end(), [](const std::string &N) { return N.rfind("Boot0", 0) == 0; });
  }

  const EFI_GUID kPlatformGuid = MakeGuid("5B0E2A61-7C1D-4E8F-9A3B-2C4D6E8F0A1B");
  const Bytes WbmImage = hostfw::BuildPeImage({.Payload = {0xC3, 'W'}});
  const Bytes RlImage = hostfw::BuildPeImage({.Payload = {0xC3, 'R'}});
};

TEST_F(RecoveryLaunchTest, WindowsBootManagerAloneQualifiesAndGetsRecoveryBcd) {
  const Bytes Nodes = PartitionNodes(2, true);
  EFI_HANDLE Volume = AddVolume(Nodes, true, false);
  // The fallback image returned EFI_SUCCESS, yet the launch reports EFI_LOAD_ERROR: once both
  // attempts are over and control is back, the launch counts as failed.
  EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
  EXPECT_EQ(RecoveryVolumeHandle, Volume);

  // The recovery loader is missing, so only the fallback starts.
  ASSERT_EQ(platform.images.Runs.size(), 1u);
  const hostfw::ImageRun &Run = platform.images.Runs[0];
  EXPECT_EQ(Run.Image, WbmImage);
  // 28 bytes are 14 UTF-16 units: the 13 characters of " /RecoveryBCD" and the terminating zero.
  EXPECT_EQ(Run.LoadOptionsSize, 28u);
  EXPECT_EQ(Run.LoadOptions, hostfw::U16Bytes(u" /RecoveryBCD"));
  EXPECT_EQ(Run.DevicePath, FileOn(Nodes, WBM));
  // The file name has 31 characters, or 32 with its terminator, which makes 64 bytes; the
  // four-byte node header brings it to 68.
  EXPECT_EQ(hostfw::FileNode(WBM).size(), 68u);
  EXPECT_EQ(platform.statusCodes.WithValue(0x03051002).size(), 1u);
  // Each attempt ends with a cleared console.
  EXPECT_EQ(platform.console.ClearScreenCount, 2u);
}

TEST_F(RecoveryLaunchTest, RecoveryLoaderRunsThenTheFallback) {
  const Bytes Nodes = PartitionNodes(2, true);
  AddVolume(Nodes, true, true);
  std::vector<std::string> Order;
  platform.images.Define(RlImage, {EFI_SUCCESS, [&](hostfw::ImageRun &Run) {
                                     Order.push_back("recovery");
                                     // The recovery loader gets no load options at all, neither a
                                     // size nor a pointer. Only the fallback is told to use the
                                     // recovery BCD.
                                     EXPECT_EQ(Run.LoadOptionsSize, 0u);
                                     EXPECT_TRUE(Run.LoadOptionsNull);
                                     // An error status from the first image does not stop the
                                     // sequence; the fallback runs next all the same.
                                     return EFI_ABORTED;
                                   }});
  platform.images.Define(WbmImage, {EFI_SUCCESS, [&](hostfw::ImageRun &Run) {
                                      Order.push_back("windows");
                                      EXPECT_EQ(Run.LoadOptions, hostfw::U16Bytes(u" /RecoveryBCD"));
                                      return EFI_SUCCESS;
                                    }});
  EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
  EXPECT_EQ(Order, (std::vector<std::string>{"recovery", "windows"}));
  EXPECT_EQ(StartedPaths(), (std::vector<Bytes>{FileOn(Nodes, RL), FileOn(Nodes, WBM)}));
  // Both files present: test 1 decides, test 2 is never made. The later
  // opens are the two boot attempts reading their images.
  EXPECT_EQ(Opened(), (std::vector<std::u16string>{WBM, RL, WBM}));
}

TEST_F(RecoveryLaunchTest, RecoveryLoaderAloneQualifiesThroughTheSecondTest) {
  const Bytes Nodes = PartitionNodes(2, true);
  AddVolume(Nodes, false, true);
  EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
  EXPECT_EQ(StartedPaths(), (std::vector<Bytes>{FileOn(Nodes, RL)}));
  // The boot manager is looked for first and is missing, so the second open tries the recovery
  // loader. Using at() makes the test fail with an exception, and not read past the end, if fewer
  // files were opened.
  EXPECT_EQ(Opened().at(0), WBM);
  EXPECT_EQ(Opened().at(1), RL);
}

TEST_F(RecoveryLaunchTest, OnlyGptPartitionsAreChosen) {
  AddVolume(PartitionNodes(2, false), true, true);      // MBR partition
  AddVolume(hostfw::PciNode(0, 3), true, true);          // whole-disk file system
  EXPECT_EQ(LaunchRecovery(), EFI_NOT_FOUND);
  // The device path alone rules out both volumes, before their file systems are opened, although
  // each holds both files.
  EXPECT_EQ(platform.CallCount("SimpleFileSystem.OpenVolume"), 0u);
  EXPECT_TRUE(platform.images.Runs.empty());

  const Bytes Gpt = PartitionNodes(4, true);
  AddVolume(Gpt, true, false);
  // The two rejected volumes are still present, so the launch has to pass over them to reach the
  // GPT one.
  EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
  EXPECT_EQ(StartedPaths(), (std::vector<Bytes>{FileOn(Gpt, WBM)}));
}

// The test counts on volumes being searched in the order they are added: one that fails to open,
// one with neither file, the winner, and last one that must stay untouched.
TEST_F(RecoveryLaunchTest, FirstQualifyingVolumeWinsAndTheNextIsNotOpened) {
  // The platform is given the address of this local, so it has to stay alive until the launch
  // below has returned.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL StandIn{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, StandInOpenVolume};
  // A GPT volume that cannot be opened is skipped, whatever OpenVolume left
  // in the root pointer.
  platform.InstallProtocol(platform.AddHandle(hostfw::Cat({PartitionNodes(1, true), hostfw::EndEntire()})),
                           EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &StandIn);
  AddVolume(PartitionNodes(2, true), false, false);  // opens, holds neither file
  const Bytes First = PartitionNodes(3, true);
  AddVolume(First, true, false);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Tripwire{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, StandInOpenVolume};
  platform.InstallProtocol(platform.AddHandle(hostfw::Cat({PartitionNodes(4, true), hostfw::EndEntire()})),
                           EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Tripwire);

  EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
  EXPECT_EQ(StartedPaths(), (std::vector<Bytes>{FileOn(First, WBM)}));
  EXPECT_EQ(StandInOpens, 1u);  // the failing volume; the one after the winner never
}

TEST_F(RecoveryLaunchTest, NoVolumeTouchesNothingElse) {
  EXPECT_EQ(LaunchRecovery(), EFI_NOT_FOUND);  // no file system handle at all
  AddVolume(PartitionNodes(2, true), false, false);
  EXPECT_EQ(LaunchRecovery(), EFI_NOT_FOUND);
  // Nor when the handles cannot be listed, whatever the firmware answers.
  AddVolume(PartitionNodes(3, true), true, true);
  // The volume just added would qualify, so EFI_NOT_FOUND can only come from the failed listing.
  // The firmware's own EFI_OUT_OF_RESOURCES is not passed on.
  platform.FailCall("LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(LaunchRecovery(), EFI_NOT_FOUND);
  EXPECT_EQ(platform.CallCount("SimpleFileSystem.OpenVolume"), 1u);  // the second launch's only
  // Neither the display, the gate nor any boot step ran.
  for (const std::string &Args : platform.CallArgs("HandleProtocol"))
    EXPECT_NE(Args, hostfw::GuidText(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID));
  for (const std::string &Args : platform.CallArgs("LocateHandleBuffer"))
    EXPECT_EQ(Args, hostfw::GuidText(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  EXPECT_EQ(platform.CallCount("GetVariable"), 0u);
  EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
  EXPECT_EQ(platform.CallCount("ResetSystem"), 0u);
}

TEST_F(RecoveryLaunchTest, RepeatedLaunchesLeaveNoPoolBehind) {
  AddVolume(PartitionNodes(2, true), true, true);
  // Images that hand back exit data: it is the launch's to free.
  for (const Bytes *Image : {&RlImage, &WbmImage})
    platform.images.Define(*Image, {EFI_SUCCESS, [](hostfw::ImageRun &Run) {
                                      Run.ExitData = u"exit data";
                                      return EFI_ABORTED;
                                    }});
  for (int Launch = 0; Launch < 3; ++Launch) {
    SCOPED_TRACE(Launch);
    EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
    // Checked after each launch and not once at the end, so the trace names the launch that
    // leaked.
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
    // Both options are globals that outlive the launch. Their pointers must be cleared along with
    // the freed memory, or the next launch would start out with stale ones.
    EXPECT_EQ(RecoveryLoaderOption.Description, nullptr);
    EXPECT_EQ(WindowsRecoveryOption.ExitData, nullptr);
  }
  // Every call searched the volumes again and made both attempts.
  const std::vector<std::string> Searches = platform.CallArgs("LocateHandleBuffer");
  // The launch may search for other protocols as well, so only the file system searches are
  // counted: one for each of the three launches.
  EXPECT_EQ(std::count(Searches.begin(), Searches.end(), hostfw::GuidText(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)), 3);
  EXPECT_EQ(platform.images.Runs.size(), 6u);
}

TEST_F(RecoveryLaunchTest, RepeatedLaunchesEndAtAFixedSetOfVariablesAndKeepThePlatformsOptions) {
  const Bytes Nodes = PartitionNodes(2, true);
  AddVolume(Nodes, true, true);
  StoreFirmwareOptions();
  const auto Boot0000 = platform.GetVariable(u"Boot0000", EFI_GLOBAL_VARIABLE);
  std::vector<std::vector<UINT16>> BootCurrents;
  for (const Bytes *Image : {&RlImage, &WbmImage})
    platform.images.Define(*Image, {EFI_SUCCESS, [&](hostfw::ImageRun &) {
                                      BootCurrents.back().push_back(hostfw::Le16Values(
                                          platform.GetVariable(u"BootCurrent", EFI_GLOBAL_VARIABLE).value())[0]);
                                      return EFI_SUCCESS;
                                    }});
  auto Variables = [&] {
    std::vector<std::pair<std::u16string, Bytes>> All;
    for (const hostfw::Variable &V : platform.variables.All()) All.emplace_back(V.Name, V.Data);
    std::sort(All.begin(), All.end());
    return All;
  };

  BootCurrents.emplace_back();
  const auto Setup = OptionWrites();
  EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
  // Two records, two numbers no option held: the stored options stay.
  EXPECT_EQ(BootCurrents.back(), (std::vector<UINT16>{4, 5}));
  EXPECT_EQ(OptionWrites() - Setup, 2);
  const auto AfterFirst = Variables();
  for (int Launch = 2; Launch <= 5; ++Launch) {
    SCOPED_TRACE(Launch);
    BootCurrents.emplace_back();
    const auto Writes = OptionWrites();
    EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
    EXPECT_EQ(BootCurrents.back(), (std::vector<UINT16>{4, 5}));
    EXPECT_EQ(OptionWrites(), Writes) << "a stored record was written again";
    EXPECT_EQ(Variables(), AfterFirst);
  }
  EXPECT_EQ(platform.GetVariable(u"Boot0000", EFI_GLOBAL_VARIABLE), Boot0000);
  EXPECT_EQ(platform.GetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE), hostfw::Le16Bytes({1, 2, 3}));
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

// A store the firmware cannot always walk to its end: a platform variable
// with a name longer than any fixed buffer, stored before the first launch,
// and a GetNextVariableName that fails at one position of each launch's
// walks, a later one each launch. With the driver's note, the two records are
// written once and found again without a walk. With the note's name taken by
// a platform variable, every launch walks: one whose walk fails before the
// records boots them without storing. Either way the store stops growing.
TEST_F(RecoveryLaunchTest, AStoreWalkThatFailsAnywhereNeverGrowsTheStore) {
  AddVolume(PartitionNodes(2, true), true, true);
  StoreFirmwareOptions();
  platform.SetVariable(std::u16string(1000, u'v'), kPlatformGuid,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Bytes{1});
  const std::vector<hostfw::Variable> Fresh = platform.variables.All();
  auto BootOptions = [&] {
    size_t Count = 0;
    for (const hostfw::Variable &V : platform.variables.All())
      Count += V.Name.size() == 8 && V.Name.rfind(u"Boot", 0) == 0 && V.Name != u"BootNext" ? 1 : 0;
    return Count;
  };
  const size_t Before = BootOptions();
  for (const bool NoteTaken : {false, true}) {
    SCOPED_TRACE(NoteTaken ? "the note's name taken" : "the driver's note");
    for (const hostfw::Variable &V : std::vector<hostfw::Variable>(platform.variables.All()))
      platform.variables.Erase(V.Name, V.Guid);
    for (const hostfw::Variable &V : Fresh) platform.variables.Set(V.Name, V.Guid, V.Attributes, V.Data);
    if (NoteTaken)
      platform.SetVariable(BOOT_OPTION_NOTE_NAME, VENDOR_VARIABLE_GUID,
                           EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Bytes{'p', 'l', 'a', 't'});
    const size_t Walk = platform.variables.All().size() + 4;  // names and end, with what the launch adds
    const size_t Runs = platform.images.Runs.size();
    UINT64 Total = 0, Remaining = 0, Largest = 0;
    std::optional<UINT64> RemainingStored;
    for (size_t Launch = 1; Launch <= 1000; ++Launch) {
      SCOPED_TRACE(Launch);
      platform.calls.ClearFailures();
      platform.FailCall("GetNextVariableName", (Launch - 1) % Walk + 1, EFI_DEVICE_ERROR);
      const size_t Walked = platform.CallCount("GetNextVariableName");
      ASSERT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
      if (NoteTaken) ASSERT_GT(platform.CallCount("GetNextVariableName"), Walked) << "no walk made";
      ASSERT_LE(BootOptions(), Before + 2);
      ASSERT_EQ(platform.RuntimeServices()->QueryVariableInfo(hostfw::kNvBsRt, &Total, &Remaining, &Largest),
                EFI_SUCCESS);
      // Once both records are stored, nothing more is.
      if (!RemainingStored && BootOptions() == Before + 2) RemainingStored = Remaining;
      if (RemainingStored) ASSERT_EQ(Remaining, *RemainingStored) << "the store grew";
    }
    EXPECT_TRUE(RemainingStored.has_value()) << "the records were never stored";
    // Every launch booted both loaders.
    EXPECT_EQ(platform.images.Runs.size() - Runs, 2000u);
  }
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

// The same for a first launch whose walk fails at each position in turn, on a
// fresh store each time: whatever the walk missed, five launches end with
// the two records written by the first.
TEST_F(RecoveryLaunchTest, AFirstWalkThatFailsAtAnyPositionWritesEachRecordOnce) {
  AddVolume(PartitionNodes(2, true), true, true);
  StoreFirmwareOptions();
  platform.SetVariable(std::u16string(300, u'v'), kPlatformGuid,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Bytes{1});
  const std::vector<hostfw::Variable> Fresh = platform.variables.All();
  for (size_t Failing = 1; Failing <= Fresh.size() + 4; ++Failing) {
    SCOPED_TRACE(Failing);
    for (const hostfw::Variable &V : std::vector<hostfw::Variable>(platform.variables.All()))
      platform.variables.Erase(V.Name, V.Guid);
    for (const hostfw::Variable &V : Fresh) platform.variables.Set(V.Name, V.Guid, V.Attributes, V.Data);
    const auto Writes = OptionWrites();
    for (int Launch = 1; Launch <= 5; ++Launch) {
      platform.calls.ClearFailures();
      platform.FailCall("GetNextVariableName", Failing, EFI_DEVICE_ERROR);
      EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
    }
    EXPECT_EQ(OptionWrites() - Writes, 2);
    EXPECT_EQ(platform.variables.All().size(), Fresh.size() + 3);  // two records and the note
  }
}

// A variable of the note's name that is not the driver's, and a walk that
// cannot finish: the driver can neither rule out an equal option nor note a
// new one, so it boots its records without storing them.
TEST_F(RecoveryLaunchTest, AnUncertainLookupThatCannotBeNotedBootsWithoutStoring) {
  AddVolume(PartitionNodes(2, true), true, true);
  StoreFirmwareOptions();
  platform.SetVariable(BOOT_OPTION_NOTE_NAME, VENDOR_VARIABLE_GUID, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                       Bytes{'p', 'l', 'a', 't', 'f', 'o', 'r', 'm'});
  platform.FailEveryCall("GetNextVariableName", EFI_DEVICE_ERROR);
  const std::vector<hostfw::Variable> Before = platform.variables.All();
  std::vector<bool> SawBootCurrent;
  for (const Bytes *Image : {&RlImage, &WbmImage})
    platform.images.Define(*Image, {EFI_SUCCESS, [&](hostfw::ImageRun &) {
                                      SawBootCurrent.push_back(
                                          platform.variables.Exists(u"BootCurrent", EFI_GLOBAL_VARIABLE));
                                      return EFI_SUCCESS;
                                    }});
  const size_t Setup = platform.CallCount("SetVariable");
  for (int Launch = 1; Launch <= 3; ++Launch) EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
  EXPECT_EQ(SawBootCurrent, std::vector<bool>(6, false));
  const std::vector<std::string> Writes = platform.CallArgs("SetVariable");
  for (size_t i = Setup; i < Writes.size(); ++i) EXPECT_NE(Writes[i].rfind("Boot0", 0), 0u) << Writes[i];
  std::vector<std::u16string> Names, NamesBefore;
  for (const hostfw::Variable &V : platform.variables.All()) Names.push_back(V.Name);
  for (const hostfw::Variable &V : Before) NamesBefore.push_back(V.Name);
  EXPECT_EQ(Names, NamesBefore);
  EXPECT_EQ(platform.GetVariable(BOOT_OPTION_NOTE_NAME, VENDOR_VARIABLE_GUID), (Bytes{'p', 'l', 'a', 't', 'f', 'o', 'r', 'm'}));
}

TEST_F(RecoveryLaunchTest, ExhaustedPoolNeverCostsAStoredOption) {
  const Bytes Nodes = PartitionNodes(2, true);
  AddVolume(Nodes, true, true);
  // Boot0000 is the recovery loader's equal, Boot0001 something else.
  const Bytes Rl = FileOn(Nodes, RL);
  const Bytes Other = Path({hostfw::PciNode(0, 9), hostfw::FileNode(u"EFI\\other.efi")});
  // Boot0000 is given the loader's path as its description as well as its file path, so it matches
  // the record a launch would build. That puts a reusable option within reach while memory runs
  // out.
  for (auto [Number, Description, FilePath] :
       {std::tuple{UINT16(0), RL.c_str(), &Rl}, std::tuple{UINT16(1), u"Other", &Other}}) {
    BOOT_LOAD_OPTION Stored = {};
    ASSERT_EQ(InitializeLoadOption(&Stored, Number, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE, Description,
                                   AsPath(*FilePath), nullptr, 0, nullptr),
              EFI_SUCCESS);
    ASSERT_EQ(WriteLoadOptionVariable(&Stored), EFI_SUCCESS);
    FreeLoadOption(&Stored);
  }
  const Bytes Order = hostfw::Le16Bytes({0, 1});
  platform.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Order);
  const auto Boot0000 = platform.GetVariable(u"Boot0000", EFI_GLOBAL_VARIABLE);
  const auto Boot0001 = platform.GetVariable(u"Boot0001", EFI_GLOBAL_VARIABLE);

  // Each round fails one allocation further into the launch: the first, then the second, and so
  // on. The sweep ends with the first launch that makes fewer than Nth allocations.
  UINTN Nth = 1;
  for (; Nth < 5000; ++Nth) {
    SCOPED_TRACE(Nth);
    platform.pool.FailNthAllocation(Nth);
    const EFI_STATUS Status = LaunchRecovery();
    EXPECT_NE(Status, EFI_SUCCESS);
    EXPECT_EQ(platform.GetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE), Order);
    EXPECT_EQ(platform.GetVariable(u"Boot0000", EFI_GLOBAL_VARIABLE), Boot0000);
    EXPECT_EQ(platform.GetVariable(u"Boot0001", EFI_GLOBAL_VARIABLE), Boot0001);
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
    EXPECT_EQ(platform.files.OpenHandles(), 0u);
    // The exit comes after the checks, so the last round, a launch in which nothing failed, is
    // held to the same rules.
    if (!platform.pool.FailureHit()) break;
  }
  EXPECT_GT(Nth, 20u) << "the sweep went through the whole launch";
  // Tells a sweep that ended by itself from one that merely ran into the loop's limit.
  EXPECT_LT(Nth, 5000u);
}

TEST_F(RecoveryLaunchTest, ARecordThatCannotBeBuiltEndsOnlyItsOwnAttempt) {
  const Bytes Nodes = PartitionNodes(2, true);
  // Setting the global directly stands in for the volume search, so the allocations counted below
  // start with the boot attempt.
  RecoveryVolumeHandle = AddVolume(Nodes, true, true);
  // The first allocation of a record's building is its file path's node.
  platform.FailAllocation(1);
  // With no record for the recovery loader, BootRecoveryLoader still goes on to the fallback, so
  // the boot manager is the only image started.
  EXPECT_EQ(BootRecoveryLoader(), EFI_LOAD_ERROR);
  EXPECT_EQ(StartedPaths(), (std::vector<Bytes>{FileOn(Nodes, WBM)}));

  // The fallback's own record is the last chance: its status is the answer.
  struct Case {
    const char *Name;
    // Counted from the moment of arming, within the building of the fallback's record: 1 is the
    // file path's node and 3 the copy of the description.
    UINTN FailingAllocation;
    EFI_STATUS Expected;
  } Cases[] = {
      {"no file path", 1, EFI_INVALID_PARAMETER},
      {"no copy of the description", 3, EFI_OUT_OF_RESOURCES},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    platform.FailAllocation(C.FailingAllocation);
    EXPECT_EQ(BootWindowsRecoveryFallback(RecoveryVolumeHandle), C.Expected);
    // Shows that the armed allocation was really reached; otherwise the expected status could have
    // come from somewhere else.
    EXPECT_TRUE(platform.pool.FailureHit());
  }
  // The one run belongs to the first part of the test. Neither failing record led to an image
  // being started.
  EXPECT_EQ(platform.images.Runs.size(), 1u);
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

TEST_F(RecoveryLaunchTest, TheGateComesAfterTheDisplayModeAndBeforeTheFirstBoot) {
  AddVolume(PartitionNodes(2, true), true, true);
  platform.graphics.Install({{1280, 800}, {1920, 1080}});
  platform.securityDevices.AddTcgDrive(0x0203, 0x03);  // Opal 2, locking enabled
  // Where each service was first called from the call numbered From on.
  size_t From = 0;
  // Gives each service's index in the whole call log, searching from From on. A service that was
  // not called gets the length of the log, so an ordering check on the last name proves nothing
  // unless its index is also compared with that length.
  auto Positions = [&](std::initializer_list<const char *> Services) {
    std::vector<size_t> At;
    const std::vector<std::string> Calls = platform.calls.Sequence();
    for (const char *Service : Services)
      At.push_back(size_t(std::find(Calls.begin() + From, Calls.end(), Service) - Calls.begin()));
    return At;
  };

  // The first request resets before any image is looked at.
  EXPECT_TRUE(hostfw::ExpectReset([] { LaunchRecovery(); }).has_value());
  const std::vector<size_t> First = Positions({"GraphicsOutput.SetMode", "StorageSecurity.ReceiveData",
                                               "ResetSystem"});
  EXPECT_LT(First[0], First[1]);
  EXPECT_LT(First[1], First[2]);
  // The reset came before the boot attempts, so no image had even been loaded.
  EXPECT_EQ(platform.CallCount("LoadImage"), 0u);

  // The next one clears the mark, then boots.
  From = platform.calls.All().size();
  EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
  const std::vector<size_t> Second = Positions({"GraphicsOutput.SetMode", "StorageSecurity.ReceiveData",
                                                "SetVariable", "LoadImage"});
  EXPECT_LT(Second[0], Second[1]);
  EXPECT_LT(Second[1], Second[2]);
  EXPECT_LT(Second[2], Second[3]);
  // Rules out the "not found" index for LoadImage. The strict order above then rules it out for
  // the three services before it.
  EXPECT_LT(Second[3], platform.calls.All().size());
  EXPECT_EQ(platform.calls.All()[Second[2]].Args, "F11ColdReset");
}

// What the platform sees of a refused call: it asks the level and nothing else.
TEST_F(RecoveryLaunchTest, ACallAboveTheApplicationLevelIsRefusedWithNothingDone) {
  AddVolume(PartitionNodes(2, true), true, true);
  platform.securityDevices.AddTcgDrive(0x0203, 0x03);  // the gate would reset
  for (EFI_TPL Tpl : {TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL}) {
    SCOPED_TRACE(Tpl);
    const size_t From = platform.calls.All().size();
    platform.tpl.Set(Tpl);
    EXPECT_EQ(LaunchRecovery(), EFI_UNSUPPORTED);
    platform.tpl.Set(TPL_APPLICATION);
    const std::vector<std::string> Calls = platform.calls.Sequence();
    EXPECT_EQ(std::vector<std::string>(Calls.begin() + From, Calls.end()),
              (std::vector<std::string>{"RaiseTPL", "RestoreTPL"}));
  }
  EXPECT_EQ(RecoveryVolumeHandle, nullptr);
  EXPECT_TRUE(platform.variables.All().empty());
  EXPECT_TRUE(platform.resets.empty());
  EXPECT_TRUE(platform.images.Loads.empty());
  EXPECT_FALSE(RecoveryLaunchRunning);
}

TEST_F(RecoveryLaunchTest, ACallWhileALaunchRunsIsRefusedAndTheLaunchGoesOn) {
  const Bytes Nodes = PartitionNodes(2, true);
  AddVolume(Nodes, true, true);
  // Each nested call, with what the platform saw of it.
  struct Nested {
    EFI_STATUS Status;
    std::vector<std::string> Calls;
    bool VariablesUnchanged;
  };
  std::vector<Nested> Seen;
  auto CallAgain = [&] {
    const size_t From = platform.calls.All().size();
    const size_t Variables = platform.variables.All().size();
    const EFI_STATUS Status = LaunchRecovery();
    const std::vector<std::string> Calls = platform.calls.Sequence();
    Seen.push_back({Status, std::vector<std::string>(Calls.begin() + From, Calls.end()),
                    platform.variables.All().size() == Variables});
  };
  // An image the launch started, and a platform component's notify on the
  // ready-to-boot event each attempt signals.
  platform.images.Define(RlImage, {EFI_SUCCESS, [&](hostfw::ImageRun &) {
                                     CallAgain();
                                     return EFI_ABORTED;
                                   }});
  platform.events.Listen(EFI_EVENT_GROUP_READY_TO_BOOT, CallAgain);

  EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
  // The notify runs above the application level; the image at it.
  ASSERT_EQ(Seen.size(), 3u);
  EXPECT_EQ(Seen[0].Status, EFI_UNSUPPORTED);
  EXPECT_EQ(Seen[1].Status, EFI_ALREADY_STARTED);
  EXPECT_EQ(Seen[2].Status, EFI_UNSUPPORTED);
  for (const Nested &N : Seen) {
    EXPECT_EQ(N.Calls, (std::vector<std::string>{"RaiseTPL", "RestoreTPL"}));
    EXPECT_TRUE(N.VariablesUnchanged);
  }
  // The running launch went on with its own records: both attempts, each
  // with its own file and load options.
  EXPECT_EQ(StartedPaths(), (std::vector<Bytes>{FileOn(Nodes, RL), FileOn(Nodes, WBM)}));
  EXPECT_EQ(platform.images.Runs[1].LoadOptions, hostfw::U16Bytes(u" /RecoveryBCD"));
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);

  // Once it has returned, a launch runs again.
  EXPECT_FALSE(RecoveryLaunchRunning);
  Seen.clear();
  EXPECT_EQ(LaunchRecovery(), EFI_LOAD_ERROR);
  EXPECT_EQ(platform.images.Runs.size(), 4u);
  ASSERT_EQ(Seen.size(), 3u);
  EXPECT_EQ(Seen[1].Status, EFI_ALREADY_STARTED);
}

TEST_F(RecoveryLaunchTest, GuardsWithoutAVolume) {
  // BootRecoveryLoader takes its volume from RecoveryVolumeHandle, so this also expects that no
  // earlier test's volume is still set there. The fallback gets its volume as an argument.
  EXPECT_EQ(BootRecoveryLoader(), EFI_NOT_STARTED);
  EXPECT_EQ(BootWindowsRecoveryFallback(nullptr), EFI_NOT_STARTED);
  EXPECT_TRUE(platform.images.Loads.empty());
}

TEST_F(RecoveryLaunchTest, GptPartitionTest) {
  const Bytes Pci = hostfw::PciNode(0, 2);
  const Bytes Gpt = hostfw::GptPartitionNode(1, 2048, 65536);
  const Bytes Mbr = hostfw::MbrPartitionNode(1, 2048, 65536);
  // The 20 data bytes and the four-byte header make 24, short of the 42 bytes of a full Hard Drive
  // node. The fields that mark a partition as GPT lie at the node's end, so they must not be read
  // here.
  Bytes ShortHd = hostfw::Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Bytes(20, 0));
  // The cases fix how the path is walked. An end-of-instance node is passed, an end-of-path node
  // stops the search, and the first Hard Drive node decides even if a GPT one follows. A node of
  // length zero ends the walk with FALSE, since stepping by its length would never move on.
  struct Case {
    const char *Name;
    Bytes DevicePath;
    BOOLEAN Expected;
  } Cases[] = {
      {"GPT partition", Path({Pci, Gpt}), TRUE},
      {"MBR partition", Path({Pci, Mbr}), FALSE},
      {"whole disk", Path({Pci}), FALSE},
      {"GPT node in a later instance", hostfw::Cat({Pci, hostfw::EndInstance(), Gpt, hostfw::EndEntire()}), TRUE},
      {"GPT node after the end", hostfw::Cat({Pci, hostfw::EndEntire(), Gpt}), FALSE},
      {"first Hard Drive node decides", Path({Mbr, Gpt}), FALSE},
      {"Hard Drive node too short", Path({Pci, ShortHd}), FALSE},
      {"zero-length node", hostfw::Cat({hostfw::Node(1, 1, {}, 0), Gpt, hostfw::EndEntire()}), FALSE},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(IsGptPartitionHandle(platform.AddHandle(C.DevicePath)), C.Expected);
  }
  // A handle without any device path is simply not a GPT partition.
  EXPECT_FALSE(IsGptPartitionHandle(platform.AddHandle()));
}

TEST_F(RecoveryLaunchTest, VolumeRoot) {
  EXPECT_EQ(OpenVolumeRoot(nullptr), nullptr);
  EXPECT_EQ(OpenVolumeRoot(platform.AddHandle(Path({hostfw::PciNode(0, 2)}))), nullptr);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL StandIn{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, StandInOpenVolume};
  EFI_HANDLE Failing = platform.AddHandle();
  platform.InstallProtocol(Failing, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &StandIn);
  // The failing OpenVolume leaves 0x10 in the root pointer, so the answer must follow the status
  // and not the pointer.
  EXPECT_EQ(OpenVolumeRoot(Failing), nullptr);

  EFI_FILE_PROTOCOL *Root = OpenVolumeRoot(AddVolume(PartitionNodes(2, true), true, false));
  ASSERT_NE(Root, nullptr);
  EXPECT_EQ(platform.files.OpenHandles(), 1u);
  // The opened root belongs to the caller. Without this Close, the handle check in TearDown would
  // fail.
  Root->Close(Root);
}

}  // namespace
