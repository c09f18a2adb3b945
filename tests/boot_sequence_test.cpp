// One boot attempt on the simulated platform: argument checks, numbering and
// BootCurrent, ready-to-boot, the load failures, the start and its clean-up,
// the console around a launch, and the controller connection along a path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "boot/boot_sequence.h"
#include "boot/status_codes.h"
#include "boot/usb_connect.h"
#include "core/memory.h"
#include "core/pool.h"
#include "core/vendor_guids.h"
#include "devpath/connect_controllers.h"
#include "devpath/device_path.h"
#include "devpath/option_path.h"
#include "hostfw/boot_sectors.h"
#include "hostfw/memory_types.h"
#include "hostfw/path_builder.h"
#include "hostfw/pe_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/text.h"
#include "loadopt/load_option.h"
#include "loadopt/load_option_variable.h"
#include "uefi/guids.h"
#include "uefi/hob.h"
#include "uefi/protocols/boot_logo.h"
#include "uefi/protocols/firmware_volume2.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/protocols/network_boot_hook.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;
using hostfw::Node;
using hostfw::Path;

// Expected status codes are written as plain numbers, so a changed value in the driver's headers
// shows up here as a failed comparison instead of moving along with it.
constexpr EFI_STATUS_CODE_VALUE READY_TO_BOOT = 0x03051001;
constexpr EFI_STATUS_CODE_VALUE IMAGE_LOAD = 0x03058000;
constexpr EFI_STATUS_CODE_VALUE IMAGE_START = 0x03058001;
constexpr EFI_STATUS_CODE_VALUE LOAD_ERROR = 0x03051002;
constexpr EFI_STATUS_CODE_VALUE START_FAILED = 0x03051003;
// ORed into an option's Attributes in FullAttemptInOrder, where it makes the difference between
// carrying on with the attempt and resetting the platform for changed memory type counts.
constexpr UINT32 kCategoryApp = 0x00000100;

// Vendor services have no interface argument to carry state, so their host
// stand-ins count into file statics that each test clears.
struct LogoCall {
  BOOT_LOGO_PROTOCOL *This;
  const void *Image;
  UINTN X, Y, Width, Height;
};
std::vector<LogoCall> LogoCalls;
// Keeps the arguments in LogoCalls and also enters the call in the platform's log. The log entry
// is what lets AttemptCalls place the logo between the other services. Its empty argument text
// makes it appear there as the bare service name.
EFI_STATUS EFIAPI SetLogo(BOOT_LOGO_PROTOCOL *This, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Image, UINTN X, UINTN Y,
                          UINTN Width, UINTN Height) {
  LogoCalls.push_back({This, Image, X, Y, Width, Height});
  hostfw::Platform::Current().calls.Enter("BootLogo.SetLogo", "");
  return EFI_SUCCESS;
}
UINTN NetworkHookCalls = 0;
// Number of screen clears already made when the hook ran. A 0 here proves that the hook came
// before the first clear, which the call count alone could not show.
UINTN ClearsBeforeHook = 0;
EFI_STATUS EFIAPI PrepareNetworkBoot() {
  ++NetworkHookCalls;
  ClearsBeforeHook = hostfw::Platform::Current().console.ClearScreenCount;
  return EFI_SUCCESS;
}

Bytes GuidBytes(const EFI_GUID &G) {
  Bytes B(sizeof G);
  std::memcpy(B.data(), &G, sizeof G);
  return B;
}
// Builds the extended data expected with a failure report: a 20-byte header (0x14) made of two
// 16-bit sizes and the GUID, then 12 bytes (0x0C) of data, which are four zero bytes and the
// 64-bit status with its low byte first. EFI_LOAD_ERROR, 0x8000000000000001, therefore ends the
// block as 01 00 00 00 00 00 00 80, and the whole block is 32 bytes.
Bytes FailureBlock(EFI_STATUS Status) {
  Bytes B = {0x14, 0x00, 0x0C, 0x00};
  const Bytes G = GuidBytes(EFI_STATUS_CODE_SPECIFIC_DATA_GUID);
  B.insert(B.end(), G.begin(), G.end());
  B.insert(B.end(), 4, 0);
  for (int i = 0; i < 8; ++i) B.push_back(UINT8(Status >> (8 * i)));
  return B;
}

// Gives each test a started driver, a recorded status code service and one volume holding Image at
// AppPath. A test usually builds Option with Make, sets the image's behaviour with OnStart, runs
// BootLoadOption and then reads the outcome from Option.BootStatus and the platform's logs.
class BootSequenceTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform.StartDriver(), EFI_SUCCESS);
    platform.statusCodes.Install();
    // These file statics outlive a single test, so counts from an earlier test would leak into
    // this one without the reset.
    LogoCalls.clear();
    NetworkHookCalls = 0;
    ClearsBeforeHook = 0;
    Volume = platform.files.AddVolume(Path({Pci, Gpt}), {{{u"EFI\\app.efi", Image}}});
  }
  void TearDown() override {
    // The record's buffers are counted among the platform's allocations, so they go back before
    // the base class takes the platform down.
    Release(Option);
    hostfw::PlatformTest::TearDown();
  }
  // ExitData is freed separately from the rest of the record. Its pointer is cleared because the
  // same record is released again by the next Make or by TearDown, and a stale pointer would be
  // freed twice.
  static void Release(BOOT_LOAD_OPTION &R) {
    FreeLoadOption(&R);
    PoolFree(R.ExitData);
    R.ExitData = nullptr;
  }

  // Replaces Option, freeing the previous record first so that loops can call this once per case.
  // The number stays unassigned, which leaves the choice of Boot#### to the attempt. The ASSERT
  // returns from this helper alone, so a test carries on after a failure here.
  void Make(const Bytes &FilePath, const Bytes &Data = {}, LOAD_OPTION_TYPE Type = LOAD_OPTION_TYPE_BOOT,
            UINT32 Attributes = LOAD_OPTION_ACTIVE, const CHAR16 *Description = u"App") {
    Release(Option);
    ASSERT_EQ(InitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, Type, Attributes, Description,
                                   AsPath(FilePath), Data.empty() ? nullptr : Data.data(), UINT32(Data.size()),
                                   nullptr),
              EFI_SUCCESS);
  }
  // Stores Option's equal as Boot#### (not listed anywhere yet).
  void Store(UINT16 Number, const CHAR16 *Description) {
    // The stored record is active, has no optional data and uses AppPath, just like a default
    // Make(AppPath). The description therefore decides the match: "App" makes it Option's equal,
    // while another text makes it a different option at the same path.
    BOOT_LOAD_OPTION Stored = {};
    ASSERT_EQ(InitializeLoadOption(&Stored, Number, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE, Description,
                                   AsPath(AppPath), nullptr, 0, nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(WriteLoadOptionVariable(&Stored), EFI_SUCCESS);
    FreeLoadOption(&Stored);
  }
  std::optional<Bytes> BootCurrent() const { return platform.GetVariable(u"BootCurrent", EFI_GLOBAL_VARIABLE); }
  std::vector<EFI_STATUS_CODE_VALUE> Codes() const { return platform.statusCodes.Values(); }
  // Observes the image while it runs.
  void OnStart(std::function<EFI_STATUS(hostfw::ImageRun &)> Behavior) {
    // The behaviour is tied to the bytes of Image and not to a path, so it also applies when the
    // same bytes come from a RAM disk or an encrypted volume.
    platform.images.Define(Image, {EFI_SUCCESS, std::move(Behavior)});
  }
  void InstallLogo() { platform.InstallProtocol(platform.AddHandle(), BOOT_LOGO_PROTOCOL_GUID, &Logo); }

  // What the platform sees of an attempt after Mark(), in order, as
  // "Service Args": the steps whose order and arguments matter.
  void Mark() { Marked = platform.calls.All().size(); }
  // Walks the call log from Marked on and keeps the services in Shown, so memory and protocol
  // calls do not disturb the comparison. A call without arguments gives the bare name, with no
  // trailing blank. A service missing from Shown goes unnoticed, so a new step whose order matters
  // has to be added there.
  std::vector<std::string> AttemptCalls() const {
    static const std::set<std::string> Shown = {
        "SetVariable", "CreateEventEx", "SignalEvent",     "CloseEvent",        "StatusCode.ReportStatusCode",
        "ResetSystem", "LoadImage",     "UnloadImage",     "SetWatchdogTimer",  "StartImage",
        "RamDisk.Unregister", "BootLogo.SetLogo", "PlatformMode.WriteMode"};
    std::vector<std::string> Out;
    const std::vector<hostfw::ServiceCall> &All = platform.calls.All();
    for (size_t i = Marked; i < All.size(); ++i)
      if (Shown.count(All[i].Service) != 0)
        Out.push_back(All[i].Args.empty() ? All[i].Service : All[i].Service + " " + All[i].Args);
    return Out;
  }
  // Formats a report the way the call log does, in hex without leading zeros: a progress code (1)
  // with READY_TO_BOOT gives "StatusCode.ReportStatusCode 0x1 0x3051001".
  static std::string Reported(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
    std::ostringstream Out;
    Out << std::hex << "StatusCode.ReportStatusCode 0x" << Type << " 0x" << Value;
    return Out.str();
  }
  // Stored counts that this boot's use changes, and a platform that allows
  // the reset for them.
  void ChangeMemoryTypeCounts() {
    // The stored variable is put back to a count of 1, unlike the 100 and 200 in the two arrays.
    // An attempt rewrites that variable, so a test that wants the counts to differ a second time
    // has to call this again.
    hostfw::InstallMemoryTypeInformation(platform, BOOT_WITH_FULL_CONFIGURATION, hostfw::MemoryTypeArray({{6, 100}}),
                                         hostfw::MemoryTypeArray({{6, 200}}));
    platform.SetVariable(u"MemoryTypeInformation", MEMORY_TYPE_INFORMATION_GUID,
                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, hostfw::MemoryTypeArray({{6, 1}}));
    platform.SetPcdBool(629, true);
    platform.SetPiPcdBool(PLATFORM_TOKEN_SPACE_GUID, 2, true);
  }

  size_t Marked = 0;
  // Members are initialised in the order they are declared, and AppPath is built from Pci and Gpt,
  // so these two have to stay above it.
  const Bytes Pci = hostfw::PciNode(0, 2);
  const Bytes Gpt = hostfw::GptPartitionNode(1, 2048, 65536);
  const Bytes AppPath = Path({Pci, Gpt, hostfw::FileNode(u"EFI\\app.efi")});
  const Bytes Image = hostfw::BuildPeImage({.Payload = {0xC3, 0x01}});
  EFI_HANDLE Volume = nullptr;
  // Starts zeroed because the first Make releases it before anything has been put into it.
  BOOT_LOAD_OPTION Option = {};
  BOOT_LOGO_PROTOCOL Logo{SetLogo};
};

TEST_F(BootSequenceTest, RefusedArgumentsWriteAndReportNothing) {
  // There is no record to carry a status here, so the check is that the call returns and, further
  // down, that it left no trace.
  BootLoadOption(nullptr);
  struct Case {
    const char *Name;
    LOAD_OPTION_TYPE Type;
    bool DropPath;
    EFI_STATUS Expected;
  } Cases[] = {
      {"driver option", LOAD_OPTION_TYPE_DRIVER, false, EFI_INVALID_PARAMETER},
      {"platform recovery option", LOAD_OPTION_TYPE_PLATFORM_RECOVERY, false, EFI_INVALID_PARAMETER},
      {"no file path", LOAD_OPTION_TYPE_BOOT, true, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Make(AppPath, {}, C.Type);
    if (C.DropPath) {
      // The path is taken away after Make has built a complete record. Clearing the pointer
      // matters as much as freeing the buffer, since Release would otherwise free it again.
      PoolFree(Option.FilePath);
      Option.FilePath = nullptr;
    }
    BootLoadOption(&Option);
    EXPECT_EQ(Option.BootStatus, C.Expected);
  }
  // A USB option while the vendor boot settings are absent: the policy refuses.
  Make(Path({Pci, Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {0, 0}), hostfw::FileNode(u"EFI\\app.efi")}));
  BootLoadOption(&Option);
  EXPECT_EQ(Option.BootStatus, EFI_UNSUPPORTED);

  // Nothing is reset between the calls, so these totals cover all five attempts: the null record,
  // the three cases and the USB option. They show that the refusal comes before numbering,
  // BootCurrent and the ready-to-boot report.
  EXPECT_EQ(platform.CallCount("SetVariable"), 0u);
  EXPECT_TRUE(Codes().empty());
  EXPECT_TRUE(platform.images.Loads.empty());
}

TEST_F(BootSequenceTest, StoredEqualGivesBootCurrent) {
  Store(3, u"App");
  platform.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, hostfw::Le16Bytes({3}));
  // Counted after Boot0003 and BootOrder exist. An equal count afterwards means that the attempt
  // added no new Boot#### and that BootCurrent is gone again.
  const auto VariablesBefore = platform.variables.All().size();
  Make(AppPath);
  std::optional<Bytes> SeenByImage;
  OnStart([&](hostfw::ImageRun &) {
    // BootCurrent has to be read while the image runs, because a finished start removes it. The
    // value is the 16-bit number with its low byte first, so Boot0003 reads as 03 00.
    SeenByImage = BootCurrent();
    return EFI_SUCCESS;
  });
  BootLoadOption(&Option);
  EXPECT_EQ(Option.BootStatus, EFI_SUCCESS);
  EXPECT_EQ(SeenByImage, (Bytes{0x03, 0x00}));
  EXPECT_EQ(platform.variables.All().size(), VariablesBefore);
  EXPECT_FALSE(platform.variables.Exists(u"Boot0000", EFI_GLOBAL_VARIABLE));
  // The number found for the attempt is not left behind in the caller's record.
  EXPECT_EQ(Option.OptionNumber, LOAD_OPTION_NUMBER_UNASSIGNED);
}

TEST_F(BootSequenceTest, UnstoredOptionIsWrittenUnderTheFreeNumberButNotListed) {
  // Both stored options share Option's path and attributes and differ from it in the description
  // alone. Neither may be taken for its equal, so with 0 and 1 in use the attempt has to pick 2.
  Store(0, u"Other 0");
  Store(1, u"Other 1");
  platform.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, hostfw::Le16Bytes({0, 1}));
  Make(AppPath);
  std::optional<Bytes> SeenByImage;
  OnStart([&](hostfw::ImageRun &) {
    SeenByImage = BootCurrent();
    return EFI_SUCCESS;
  });
  BootLoadOption(&Option);
  EXPECT_EQ(Option.BootStatus, EFI_SUCCESS);
  EXPECT_EQ(SeenByImage, (Bytes{0x02, 0x00}));
  // The option is read back from its variable to show that the complete record was stored under
  // the new number, although BootOrder still lists just 0 and 1. The copy belongs to the test,
  // which frees it.
  BOOT_LOAD_OPTION Written = {};
  ASSERT_EQ(ReadLoadOptionVariable(u"Boot0002", &EFI_GLOBAL_VARIABLE, &Written), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Written.Description), u"App");
  EXPECT_EQ(hostfw::PathBytes(Written.FilePath), AppPath);
  FreeLoadOption(&Written);
  EXPECT_EQ(platform.GetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE), hostfw::Le16Bytes({0, 1}));
  EXPECT_EQ(Option.OptionNumber, LOAD_OPTION_NUMBER_UNASSIGNED);
}

TEST_F(BootSequenceTest, NumberingFailuresEndTheAttempt) {
  Make(AppPath);
  // No number can be chosen while BootOrder cannot be read.
  platform.variables.FailReads(u"BootOrder", EFI_GLOBAL_VARIABLE, EFI_DEVICE_ERROR);
  BootLoadOption(&Option);
  EXPECT_EQ(Option.BootStatus, EFI_DEVICE_ERROR);
  platform.variables.ClearFaults();

  // The argument filter aims the failure at the write of the option itself. Taking a new number
  // also writes F11BootOptions first, as FullAttemptInOrder shows, and that write is to succeed.
  platform.FailCall("SetVariable", 1, EFI_WRITE_PROTECTED, "Boot0000");
  BootLoadOption(&Option);
  EXPECT_EQ(Option.BootStatus, EFI_WRITE_PROTECTED);
  EXPECT_EQ(Option.OptionNumber, LOAD_OPTION_NUMBER_UNASSIGNED);

  // Neither attempt got past numbering, so BootCurrent, the ready-to-boot report and the load must
  // all be missing.
  EXPECT_FALSE(BootCurrent());
  EXPECT_FALSE(platform.variables.Exists(u"Boot0000", EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(Codes().empty());
  EXPECT_TRUE(platform.images.Loads.empty());
}

TEST_F(BootSequenceTest, SuccessfulStartCleansUp) {
  InstallLogo();
  Make(AppPath, {0x41, 0x00, 0x42, 0x00});
  platform.events.Listen(EFI_EVENT_GROUP_READY_TO_BOOT, [] {});
  // BootCurrent is checked inside the running image and again after the attempt, which separates
  // "set during the start" from "removed afterwards".
  OnStart([&](hostfw::ImageRun &Run) {
    EXPECT_TRUE(BootCurrent());
    return EFI_SUCCESS;
  });
  BootLoadOption(&Option);

  EXPECT_EQ(Option.BootStatus, EFI_SUCCESS);
  ASSERT_EQ(platform.images.Loads.size(), 1u);
  const hostfw::LoadCall &Load = platform.images.Loads[0];
  EXPECT_TRUE(Load.BootPolicy);
  EXPECT_EQ(Load.Parent, platform.ImageHandle());
  EXPECT_EQ(Load.DevicePath, AppPath);
  EXPECT_EQ(Load.Image, Image);
  ASSERT_EQ(platform.images.Runs.size(), 1u);
  const hostfw::ImageRun &Run = platform.images.Runs[0];
  EXPECT_EQ(Run.LoadOptions, (Bytes{0x41, 0x00, 0x42, 0x00}));
  // LoadImage was given the driver's handle as parent, yet the running image sees none, so the
  // field must have been cleared between load and start.
  EXPECT_EQ(Run.ParentHandle, nullptr);
  EXPECT_EQ(Run.WatchdogSeconds, 300u);
  // The watchdog is armed for 300 seconds before the start and switched off with 0 once the image
  // returns. The firmware would otherwise reset the machine while the boot manager goes on.
  EXPECT_EQ(platform.images.WatchdogSettings, (std::vector<UINTN>{300, 0}));

  EXPECT_EQ(platform.events.SignalCount(EFI_EVENT_GROUP_READY_TO_BOOT), 1u);
  EXPECT_EQ(platform.events.OpenDriverEvents(), 0u);
  EXPECT_EQ(Codes(), (std::vector<EFI_STATUS_CODE_VALUE>{READY_TO_BOOT, IMAGE_LOAD, IMAGE_START}));
  ASSERT_EQ(LogoCalls.size(), 1u);
  EXPECT_EQ(LogoCalls[0].This, &Logo);
  EXPECT_EQ(LogoCalls[0].Image, nullptr);
  // The values are unsigned, so a sum of zero stands for four zero arguments.
  EXPECT_EQ(LogoCalls[0].X + LogoCalls[0].Y + LogoCalls[0].Width + LogoCalls[0].Height, 0u);
  EXPECT_FALSE(BootCurrent());
  // The record and the image buffer stay the caller's; nothing else is left.
  EXPECT_EQ(platform.OutstandingAllocations(), 3u);  // the record's three copies
  Release(Option);
}

// An image the size of a Windows Boot Manager is read into pages, loaded
// from them and given back as pages before it starts; what the platform
// loads and starts is the file as it is.
TEST_F(BootSequenceTest, LargeImageIsLoadedFromPagesGivenBackBeforeItStarts) {
  // The payload alone is 1,572,864 bytes, or 384 pages of 4 KiB. The PE headers add to that, which
  // is why the expected page count below is worked out from Large.size().
  const Bytes Large = hostfw::BuildPeImage({.Payload = Bytes(1536 * 1024, 0x90)});
  const Bytes LargePath = Path({Pci, hostfw::PciNode(0, 9), hostfw::FileNode(u"EFI\\big.efi")});
  platform.files.AddVolume(Path({Pci, hostfw::PciNode(0, 9)}), {{{u"EFI\\big.efi", Large}}});
  platform.images.Define(Large, {EFI_SUCCESS, [](hostfw::ImageRun &) { return EFI_SUCCESS; }});
  Make(LargePath);
  Mark();

  BootLoadOption(&Option);

  EXPECT_EQ(Option.BootStatus, EFI_SUCCESS);
  ASSERT_EQ(platform.images.Loads.size(), 1u);
  EXPECT_EQ(platform.images.Loads[0].Image, Large);
  EXPECT_EQ(platform.images.Runs.size(), 1u);
  const std::string Pages = std::to_string(PagesFor(Large.size()));
  // Uses its own filter because AttemptCalls leaves out the page services. The blank is added even
  // when there are no arguments, hence "StartImage " in the expected list.
  std::vector<std::string> Order;
  const std::vector<hostfw::ServiceCall> &All = platform.calls.All();
  for (size_t i = Marked; i < All.size(); ++i)
    if (All[i].Service == "AllocatePages" || All[i].Service == "FreePages" || All[i].Service == "LoadImage" ||
        All[i].Service == "StartImage")
      Order.push_back(All[i].Service + " " + All[i].Args);
  // The comparison is exact: one allocation, freed after LoadImage has made its own copy and
  // before StartImage. A further page allocation during the attempt would fail the test as well.
  EXPECT_EQ(Order, (std::vector<std::string>{"AllocatePages " + Pages, "LoadImage " + std::to_string(Large.size()),
                                             "FreePages " + Pages, "StartImage "}));
  EXPECT_EQ(platform.OutstandingAllocations(), 2u);  // the record's description and path
}

// Every step of an attempt whose image comes from a RAM disk, in the order
// the platform sees them.
TEST_F(BootSequenceTest, FullAttemptInOrder) {
  InstallLogo();
  ChangeMemoryTypeCounts();
  const Bytes Uri = Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, Bytes{'h', 't', 't', 'p', ':', '/', '/'});
  // The device sits at the PCI node followed by the URI node, while the option names the URI node
  // alone and no file. The attempt has to find the device from the short path and then pick the
  // default boot file on the disk image it delivers.
  platform.loadFiles.AddFileSystemDevice(Path({Pci, Uri}),
                                         {Bytes(8192, 0xE5), hostfw::VolumeSpec{{{u"EFI\\BOOT\\BOOTX64.EFI", Image}}}});
  // An application option: its memory type update waits for the next start.
  Make(Path({Uri}), {}, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE | kCategoryApp);
  // Filled in while the image runs, as the variable is gone later. If BootCurrent is missing at
  // that moment, this stays empty and the attribute comparison fails.
  std::optional<UINT32> BootCurrentAttributes;
  OnStart([&](hostfw::ImageRun &) {
    if (const hostfw::Variable *V = platform.variables.Find(u"BootCurrent", EFI_GLOBAL_VARIABLE))
      BootCurrentAttributes = V->Attributes;
    EXPECT_EQ(platform.ramDisks.Live().size(), 1u);
    return EFI_SUCCESS;
  });
  Mark();

  BootLoadOption(&Option);

  EXPECT_EQ(Option.BootStatus, EFI_SUCCESS);
  // The two BootCurrent writes are the setting before the start and the removal at the end. The 8
  // after the event group is TPL_CALLBACK. The RAM disk must outlive StartImage, since the image
  // may still read from it, and it is unregistered before the watchdog is switched off.
  EXPECT_EQ(AttemptCalls(), (std::vector<std::string>{
                                // The driver's note of its new number, then the option.
                                "SetVariable F11BootOptions",
                                "SetVariable Boot0000",
                                "SetVariable BootCurrent",
                                "CreateEventEx " + hostfw::GuidText(EFI_EVENT_GROUP_READY_TO_BOOT) + " 8",
                                "SignalEvent",
                                "CloseEvent",
                                Reported(EFI_PROGRESS_CODE, READY_TO_BOOT),
                                "SetVariable MemoryTypeInformation",
                                Reported(EFI_PROGRESS_CODE, IMAGE_LOAD),
                                "LoadImage " + std::to_string(Image.size()),
                                "SetWatchdogTimer 300",
                                Reported(EFI_PROGRESS_CODE, IMAGE_START),
                                "StartImage",
                                "RamDisk.Unregister",
                                "SetWatchdogTimer 0",
                                "BootLogo.SetLogo",
                                "SetVariable BootCurrent",
                            }));
  // Volatile: it names this start only.
  EXPECT_EQ(BootCurrentAttributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_FALSE(BootCurrent());
  EXPECT_TRUE(platform.ramDisks.Live().empty());

  // The same counts changed again for an ordinary boot option: the platform
  // restarts with them before any image is loaded.
  ChangeMemoryTypeCounts();
  Make(Path({Uri}));
  // Remembered so that the unchanged count afterwards proves the reset came before LoadImage, not
  // merely at some point in the attempt.
  const size_t Loads = platform.images.Loads.size();
  EXPECT_TRUE(hostfw::ExpectReset([&] { BootLoadOption(&Option); }).has_value());
  EXPECT_EQ(platform.images.Loads.size(), Loads);
}

// The clean-up of an attempt that fails after its image was loaded, on a disk
// whose encrypted volume switched the platform mode (7) for the boot (2).
TEST_F(BootSequenceTest, FailedAttemptsInOrder) {
  InstallLogo();
  EFI_HANDLE Disk = platform.disks.AddMbrDisk(Path({Pci, hostfw::PciNode(0, 0x1F)}));
  EFI_HANDLE Encrypted = platform.disks.AddMbrVolume(Disk, hostfw::VolumeSpec{{{u"EFI\\app.efi", Image}}});
  // Overwriting block 0 makes the volume look encrypted to a reader of its boot sector, while the
  // simulated file system still delivers app.efi.
  platform.disks.Write(Encrypted, 0, hostfw::BitLockerBootSector());
  platform.SetVariable(u"FactoryConfigFlags", FACTORY_CONFIG_FLAGS_GUID, hostfw::kNvBsRt, Bytes(20, 1));
  platform.SetPcdBool(619, true);
  platform.SetCmos(USB_CONNECT_CMOS_REGISTER, 0);
  platform.vendor.InstallPlatformMode(7);
  Bytes FilePath = hostfw::PathBytes(DevPathOfHandle(Encrypted));
  const Bytes File = hostfw::FileNode(u"EFI\\app.efi");
  // A device path ends with a 4-byte end node, so the file node goes in just before the last four
  // bytes. Appended after them, it would lie beyond the end of the path and be ignored.
  FilePath.insert(FilePath.end() - 4, File.begin(), File.end());
  const std::string Load = "LoadImage " + std::to_string(Image.size());

  // AfterLoad is the exact sequence expected after LoadImage. BootCurrentStays is true where the
  // image was not started: a failed load leaves the variable in place, while a failed start
  // removes it as a successful one does. ModeAfter needs a value only where the mode does not
  // return to 7.
  struct Case {
    const char *Name;
    std::function<void()> Fault;
    EFI_STATUS Expected;
    std::vector<std::string> AfterLoad;
    bool BootCurrentStays;
    UINT32 ModeAfter = 7;
  } Cases[] = {
      {"the image returns an error",
       [&] { OnStart([](hostfw::ImageRun &) { return EFI_ABORTED; }); },
       EFI_ABORTED,
       {"PlatformMode.WriteMode 2", "SetWatchdogTimer 300", Reported(EFI_PROGRESS_CODE, IMAGE_START), "StartImage",
        "PlatformMode.WriteMode 7", Reported(EFI_ERROR_CODE | EFI_ERROR_MINOR, START_FAILED), "SetWatchdogTimer 0",
        "BootLogo.SetLogo", "SetVariable BootCurrent"},
       false},
      {"no loaded-image record",
       [&] {
         // The GUID limits the failure to the loaded-image lookup, so other HandleProtocol calls
         // still work. The image is loaded by then and the mode already switched, so both have to
         // be undone before the error is reported.
         platform.FailCall("HandleProtocol", 1, EFI_UNSUPPORTED, hostfw::GuidText(EFI_LOADED_IMAGE_PROTOCOL_GUID));
       },
       EFI_UNSUPPORTED,
       {"PlatformMode.WriteMode 2", "UnloadImage", "PlatformMode.WriteMode 7",
        Reported(EFI_ERROR_CODE | EFI_ERROR_MINOR, LOAD_ERROR)},
       true},
      // The boot still gets its mode; no 0 the platform never had is put
      // back after it.
      {"the mode cannot be read",
       [&] {
         platform.FailCall("PlatformMode.ReadMode", 1, EFI_DEVICE_ERROR);
         OnStart([](hostfw::ImageRun &) { return EFI_ABORTED; });
       },
       EFI_ABORTED,
       {"PlatformMode.WriteMode 2", "SetWatchdogTimer 300", Reported(EFI_PROGRESS_CODE, IMAGE_START), "StartImage",
        Reported(EFI_ERROR_CODE | EFI_ERROR_MINOR, START_FAILED), "SetWatchdogTimer 0", "BootLogo.SetLogo",
        "SetVariable BootCurrent"},
       false,
       2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The record is built before the fault is armed, so that Make cannot use the fault up, and
    // Mark comes last so that the log slice holds nothing but the attempt.
    Make(FilePath);
    C.Fault();
    Mark();

    BootLoadOption(&Option);

    EXPECT_EQ(Option.BootStatus, C.Expected);
    std::vector<std::string> Calls = AttemptCalls();
    const auto Loaded = std::find(Calls.begin(), Calls.end(), Load);
    // Has to stop the test here, because Loaded + 1 in the next line would step past the end of
    // the vector if LoadImage was not called.
    ASSERT_NE(Loaded, Calls.end());
    EXPECT_EQ(std::vector<std::string>(Loaded + 1, Calls.end()), C.AfterLoad);
    EXPECT_EQ(platform.vendor.Mode, C.ModeAfter);
    // The last case leaves the mode at 2, so it is set by hand; a case added later would otherwise
    // start from the wrong mode.
    platform.vendor.Mode = 7;
    EXPECT_EQ(BootCurrent().has_value(), C.BootCurrentStays);
    EXPECT_EQ(platform.images.LiveImages(), 0u);
    // Drops the behaviour a case gave the image, so that the next case does not inherit its error
    // return.
    platform.images.Define(Image, {});
  }
}

TEST_F(BootSequenceTest, FailedStartIsReportedAndCleanedUp) {
  InstallLogo();
  Make(AppPath);
  OnStart([](hostfw::ImageRun &Run) {
    // Four characters and the terminator make five CHAR16 units, which is the ExitDataSize of 10
    // bytes checked below. The data ends up in the caller's record, and Release frees it.
    Run.ExitData = u"boom";
    return EFI_LOAD_ERROR;
  });
  BootLoadOption(&Option);

  EXPECT_EQ(Option.BootStatus, EFI_LOAD_ERROR);
  ASSERT_NE(Option.ExitData, nullptr);
  EXPECT_EQ(std::u16string(Option.ExitData), u"boom");
  EXPECT_EQ(Option.ExitDataSize, 10u);
  EXPECT_EQ(Codes(), (std::vector<EFI_STATUS_CODE_VALUE>{READY_TO_BOOT, IMAGE_LOAD, IMAGE_START, START_FAILED}));
  // The type is EFI_ERROR_CODE (2) combined with EFI_ERROR_MINOR (0x40000000).
  EXPECT_EQ(platform.statusCodes.Reports.back().Type, 0x40000002u);
  EXPECT_EQ(platform.statusCodes.Reports.back().Data, FailureBlock(EFI_LOAD_ERROR));
  EXPECT_EQ(platform.images.WatchdogSettings, (std::vector<UINTN>{300, 0}));
  EXPECT_EQ(LogoCalls.size(), 1u);
  EXPECT_FALSE(BootCurrent());
}

TEST_F(BootSequenceTest, SecureBootRefusalUnloadsAndKeepsBootCurrent) {
  // The two refusals differ in what LoadImage leaves behind: a security violation still yields an
  // image handle, while access denied yields none. UnloadImage is expected once in both cases, and
  // the handles are checked after the loop.
  for (EFI_STATUS Refusal : {EFI_SECURITY_VIOLATION, EFI_ACCESS_DENIED}) {
    SCOPED_TRACE(Refusal);
    platform.images.RefuseAll(Refusal);
    platform.statusCodes.Reports.clear();
    platform.calls.ClearFailures();
    // Loads and unloads add up across both passes, so each pass compares against its own starting
    // count. The status reports are cleared instead, which lets Codes() be compared whole.
    const size_t LoadsBefore = platform.images.Loads.size();
    const size_t UnloadsBefore = platform.CallCount("UnloadImage");
    Make(AppPath);
    BootLoadOption(&Option);

    EXPECT_EQ(Option.BootStatus, Refusal);
    ASSERT_EQ(platform.images.Loads.size(), LoadsBefore + 1);
    EXPECT_EQ(platform.CallCount("UnloadImage"), UnloadsBefore + 1);
    // A refused image that got a handle does not stay loaded.
    EXPECT_EQ(platform.images.LiveImages(), 0u);
    // The watchdog is armed after a successful load, so a refused image must not leave any setting
    // behind.
    EXPECT_TRUE(platform.images.WatchdogSettings.empty());
    EXPECT_TRUE(platform.images.Runs.empty());
    EXPECT_EQ(BootCurrent(), (Bytes{0x00, 0x00}));
    EXPECT_EQ(Codes(), (std::vector<EFI_STATUS_CODE_VALUE>{READY_TO_BOOT, IMAGE_LOAD, LOAD_ERROR}));
    EXPECT_EQ(platform.statusCodes.Reports.back().Data, FailureBlock(Refusal));
  }
  EXPECT_NE(platform.images.Loads[0].Handle, nullptr);
  EXPECT_EQ(platform.images.Loads[1].Handle, nullptr);
}

TEST_F(BootSequenceTest, OtherLoadFailuresNeitherUnloadNorStart) {
  struct Case {
    const char *Name;
    Bytes FilePath;
    bool Corrupt;
    EFI_STATUS Expected;
  } Cases[] = {
      {"no such file", Path({Pci, Gpt, hostfw::FileNode(u"EFI\\none.efi")}), false, EFI_NOT_FOUND},
      {"LoadImage fails", AppPath, true, EFI_LOAD_ERROR},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    platform.statusCodes.Reports.clear();
    // Despite the flag's name the image bytes stay intact; the LoadImage call itself is made to
    // fail once.
    if (C.Corrupt) platform.FailCall("LoadImage", 1, EFI_LOAD_ERROR);
    Make(C.FilePath);
    BootLoadOption(&Option);
    EXPECT_EQ(Option.BootStatus, C.Expected);
    EXPECT_EQ(Codes().back(), LOAD_ERROR);
    EXPECT_EQ(platform.statusCodes.Reports.back().Data, FailureBlock(C.Expected));
    EXPECT_TRUE(BootCurrent());
  }
  // Totals for both cases: with these errors there is no image to unload, unlike the Secure Boot
  // refusals above.
  EXPECT_EQ(platform.CallCount("UnloadImage"), 0u);
  EXPECT_EQ(platform.CallCount("StartImage"), 0u);
  EXPECT_TRUE(platform.images.WatchdogSettings.empty());
}

TEST_F(BootSequenceTest, ImageWithoutLoadedImageRecordIsNotStarted) {
  Make(AppPath);
  // LoadImage succeeds here, but the load options are handed over through the loaded-image record.
  // Without it the image is unloaded and the attempt counts as a load error, not a start failure.
  platform.FailCall("HandleProtocol", 1, EFI_UNSUPPORTED, hostfw::GuidText(EFI_LOADED_IMAGE_PROTOCOL_GUID));
  BootLoadOption(&Option);
  EXPECT_EQ(Option.BootStatus, EFI_UNSUPPORTED);
  EXPECT_EQ(platform.CallCount("StartImage"), 0u);
  EXPECT_EQ(platform.images.LiveImages(), 0u);
  EXPECT_TRUE(platform.images.WatchdogSettings.empty());
  EXPECT_EQ(Codes().back(), LOAD_ERROR);
}

TEST_F(BootSequenceTest, LaunchCodeReachesTheImageExpanded) {
  Make(AppPath, {0xF0, 0x00});
  BootLoadOption(&Option);
  ASSERT_EQ(platform.images.Runs.size(), 1u);
  const hostfw::ImageRun &Run = platform.images.Runs[0];
  // The two stored bytes F0 00 arrive as a 34-byte block: F0 followed by 33 zero bytes. The record
  // still holds its original two bytes afterwards, so the expansion uses a buffer of its own.
  EXPECT_EQ(Run.LoadOptionsSize, 34u);
  Bytes Expected(34, 0);
  Expected[0] = 0xF0;
  EXPECT_EQ(Run.LoadOptions, Expected);
  ASSERT_EQ(Option.OptionalDataSize, 2u);
  EXPECT_EQ(Bytes(Option.OptionalData, Option.OptionalData + 2), (Bytes{0xF0, 0x00}));
}

TEST_F(BootSequenceTest, ReadyToBootDependsOnRevisionAndEvent) {
  int Notified = 0;
  platform.events.Listen(EFI_EVENT_GROUP_READY_TO_BOOT, [&] { ++Notified; });
  // The revision keeps the major version in the high 16 bits and the minor in the low ones, so
  // 0x0001000A is 1.10 and 0x00020046 is 2.70. CreateEventEx exists from UEFI 2.0 on, so the older
  // revision must not reach it.
  struct Case {
    const char *Name;
    UINT32 Revision;
    bool FailCreate;
    int Notifies;
  } Cases[] = {
      {"UEFI 2.0", 0x00020000, false, 1},
      {"UEFI 1.10", 0x0001000A, false, 0},
      {"event not created", 0x00020046, true, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Notified = 0;
    platform.statusCodes.Reports.clear();
    platform.SetRevision(C.Revision);
    if (C.FailCreate) platform.FailCall("CreateEventEx", 1, EFI_OUT_OF_RESOURCES);
    Make(AppPath);
    BootLoadOption(&Option);
    EXPECT_EQ(Notified, C.Notifies);
    // The status code is reported in each case, even when no event was signalled, and the boot
    // itself still succeeds.
    EXPECT_EQ(Codes().front(), READY_TO_BOOT);
    EXPECT_EQ(Option.BootStatus, EFI_SUCCESS);
  }
  // The calls come from the 2.0 case and from the one whose creation fails, as a failed call is
  // counted too. The 1.10 case adds none.
  EXPECT_EQ(platform.CallCount("CreateEventEx"), 2u);
  EXPECT_EQ(platform.events.OpenDriverEvents(), 0u);
}

TEST_F(BootSequenceTest, FailedBootCurrentWriteIsReportedAndTheAttemptGoesOn) {
  platform.FailCall("SetVariable", 1, EFI_WRITE_PROTECTED, "BootCurrent");
  // With an equal already stored, numbering needs no write of its own. The armed failure names
  // BootCurrent, so writing Boot0000 here does not trigger it.
  Store(0, u"App");
  platform.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, hostfw::Le16Bytes({0}));
  Make(AppPath);
  BootLoadOption(&Option);
  EXPECT_EQ(Option.BootStatus, EFI_SUCCESS);
  EXPECT_EQ(Codes().front(), 0x03058002u);
  EXPECT_EQ(platform.images.Runs.size(), 1u);
}

TEST_F(BootSequenceTest, BbsPathsEndAfterTheChecksWithoutAnImage) {
  // Both the defined BBS subtype and an unknown one are tried, so the refusal has to depend on the
  // node type alone.
  for (UINT8 SubType : {BBS_BBS_DP, UINT8(0x02)}) {
    SCOPED_TRACE(int(SubType));
    platform.statusCodes.Reports.clear();
    Make(Path({Node(BBS_DEVICE_PATH, SubType, {0x05, 0x00, 0x00, 0x00, 'C', 'D', 0})}));
    BootLoadOption(&Option);
    EXPECT_EQ(Option.BootStatus, EFI_UNSUPPORTED);
    // The attempt ends after the ready-to-boot step with neither an image-load nor a load-error
    // report, and BootCurrent stays set.
    EXPECT_EQ(Codes(), (std::vector<EFI_STATUS_CODE_VALUE>{READY_TO_BOOT}));
    EXPECT_TRUE(BootCurrent());
  }
  EXPECT_EQ(platform.CallCount("ConnectController"), 0u);
  EXPECT_TRUE(platform.images.Loads.empty());
  EXPECT_EQ(platform.CallCount("StartImage"), 0u);
}

TEST_F(BootSequenceTest, FirmwareVolumePathSkipsReadyToBoot) {
  const EFI_GUID FileName = MakeGuid("6D3E0B1A-55C2-4B8E-9F0A-1C2D3E4F5A6B");
  const Bytes FvNode =
      Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, GuidBytes(MakeGuid("A1B2C3D4-0000-4000-8000-000000000001")));
  platform.firmwareVolumes.AddVolume(Path({FvNode}), {{FileName, {{EFI_SECTION_PE32, Image}}}});
  // A listener that fails the test when called catches a signal directly, whichever way the event
  // was created.
  platform.events.Listen(EFI_EVENT_GROUP_READY_TO_BOOT, [] { ADD_FAILURE() << "ready-to-boot signalled"; });
  Make(Path({FvNode, Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes(FileName))}));
  BootLoadOption(&Option);
  EXPECT_EQ(Option.BootStatus, EFI_SUCCESS);
  EXPECT_EQ(platform.CallCount("CreateEventEx"), 0u);
  EXPECT_EQ(Codes(), (std::vector<EFI_STATUS_CODE_VALUE>{IMAGE_LOAD, IMAGE_START}));
  ASSERT_EQ(platform.images.Runs.size(), 1u);
  EXPECT_EQ(platform.images.Runs[0].Image, Image);
}

TEST_F(BootSequenceTest, LaunchClearsTheConsoleAroundTheAttempt) {
  const Bytes Ipv4 = Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Bytes(23, 0));
  const Bytes Mac = Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Bytes(33, 0));
  // The order of the cases matters. The hook is installed in the second case and stays installed,
  // so the case without it has to come first. The network option clears the screen twice, the disk
  // option once.
  struct Case {
    const char *Name;
    Bytes FilePath;
    bool Hook;
    UINTN Clears;
    UINTN HookCalls;
  } Cases[] = {
      {"network option without hook", Path({Pci, Mac, Ipv4}), false, 2, 0},
      {"disk option", AppPath, true, 1, 0},
      {"network option with hook", Path({Pci, Mac, Ipv4}), true, 2, 1},
  };
  // Declared outside the loop because the platform keeps pointing at it after the case that
  // installed it.
  NETWORK_BOOT_HOOK_PROTOCOL Hook{PrepareNetworkBoot};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.Hook && !platform.handles.WithProtocol(NETWORK_BOOT_HOOK_PROTOCOL_GUID).size())
      platform.InstallProtocol(platform.AddHandle(), NETWORK_BOOT_HOOK_PROTOCOL_GUID, &Hook);
    platform.console.ClearScreenCount = 0;
    NetworkHookCalls = 0;
    Make(C.FilePath);
    LaunchLoadOption(&Option);
    EXPECT_EQ(platform.console.ClearScreenCount, C.Clears);
    EXPECT_EQ(NetworkHookCalls, C.HookCalls);
    if (C.HookCalls != 0) EXPECT_EQ(ClearsBeforeHook, 0u);
  }
  // Option is still the network option of the last case, which the launch without a console below
  // relies on.
  EXPECT_TRUE(IsNetworkDevicePath(&Option));
  // A headless platform has no console to clear.
  platform.SystemTable()->ConOut = nullptr;
  LaunchLoadOption(&Option);
  // The counter was not reset after the last case, which left it at 1. A value of 2 shows that the
  // launch without a console still ran the hook.
  EXPECT_EQ(NetworkHookCalls, 2u);
}

TEST_F(BootSequenceTest, NetworkPathTest) {
  // The search crosses an end-of-instance node but stops at the end of the entire path. It must
  // also stop at a node of length 0, because stepping by that length would stay on the same node
  // forever.
  struct Case {
    const char *Name;
    Bytes FilePath;
    BOOLEAN Expected;
  } Cases[] = {
      {"disk", AppPath, FALSE},
      {"IPv4", Path({Pci, Node(3, MSG_IPv4_DP, Bytes(23, 0))}), TRUE},
      {"IPv6 in the second instance",
       hostfw::Cat({Pci, hostfw::EndInstance(), Pci, Node(3, MSG_IPv6_DP, Bytes(56, 0)), hostfw::EndEntire()}), TRUE},
      {"IPv4 after the end", hostfw::Cat({Pci, hostfw::EndEntire(), Node(3, MSG_IPv4_DP, Bytes(23, 0))}), FALSE},
      {"zero-length node", hostfw::Cat({Node(1, 1, {}, 0), Node(3, MSG_IPv4_DP, Bytes(23, 0)), hostfw::EndEntire()}),
       FALSE},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    BOOT_LOAD_OPTION R = {};
    // The record borrows the path from the case table, so it must not go through Release or
    // FreeLoadOption.
    R.FilePath = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(AsPath(C.FilePath));
    EXPECT_EQ(IsNetworkDevicePath(&R), C.Expected);
  }
  BOOT_LOAD_OPTION NoPath = {};
  EXPECT_FALSE(IsNetworkDevicePath(&NoPath));
}

// Sets up a path with two levels, a PCI controller and a SATA disk behind it. Whether a handle
// exists for either level is left to each test, which decides how far the connection can get.
class ConnectPathTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override { ASSERT_EQ(platform.StartDriver(), EFI_SUCCESS); }
  const Bytes Pci = hostfw::PciNode(0, 2);
  const Bytes Sata = Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {0, 0, 0xFF, 0xFF, 0, 0});
  const Bytes Target = Path({Pci, Sata});
};

TEST_F(ConnectPathTest, ConnectsDownToTheLastDevice) {
  EFI_HANDLE Root = platform.AddHandle(Path({Pci}));
  EFI_HANDLE Disk = nullptr;
  // Stands in for a bus driver: connecting the controller makes the handle for the disk appear,
  // which gives the next round a longer match for the path.
  platform.controllers.OnConnect(Root, [&](const hostfw::ConnectCall &) {
    Disk = platform.AddHandle(Target);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(ConnectPathControllers(AsPath(Target)), EFI_SUCCESS);
  const auto &Connects = platform.controllers.Connects;
  ASSERT_EQ(Connects.size(), 2u);
  EXPECT_EQ(Connects[0].Controller, Root);
  // The controller is connected without recursion and with the rest of the path, the SATA node, so
  // that just the wanted child is started. The disk matches the whole path and gets no remaining
  // path.
  EXPECT_EQ(Connects[0].Remaining, Path({Sata}));
  EXPECT_FALSE(Connects[0].Recursive);
  EXPECT_EQ(Connects[1].Controller, Disk);
  EXPECT_TRUE(Connects[1].RemainingNull);
  // Connecting the controller made progress by itself, so the dispatcher was not needed.
  EXPECT_EQ(platform.CallCount("DxeServices.Dispatch"), 0u);
}

TEST_F(ConnectPathTest, DispatcherRunsOnlyAtApplicationLevel) {
  EFI_HANDLE Root = platform.AddHandle(Path({Pci}));
  // Connecting Root creates nothing in this test, so the disk's handle can come from the
  // dispatcher alone.
  platform.dxe.OnDispatch([&] {
    platform.AddHandle(Target);
    return EFI_SUCCESS;
  });
  platform.tpl.Set(TPL_CALLBACK);
  // Above application level the dispatcher must not run, so the path stays unresolved. The next
  // checks confirm that it was not called and that the task priority was left as it was.
  EXPECT_EQ(ConnectPathControllers(AsPath(Target)), EFI_NOT_FOUND);
  EXPECT_EQ(platform.CallCount("DxeServices.Dispatch"), 0u);
  EXPECT_EQ(platform.tpl.Current(), TPL_CALLBACK);
  platform.tpl.Set(TPL_APPLICATION);

  EXPECT_EQ(ConnectPathControllers(AsPath(Target)), EFI_SUCCESS);
  EXPECT_EQ(platform.CallCount("DxeServices.Dispatch"), 1u);
  // The handle added by the dispatcher is the newest one, and it must be the controller connected
  // last.
  EXPECT_EQ(platform.controllers.Connects.back().Controller, platform.handles.All().back());
  (void)Root;
}

TEST_F(ConnectPathTest, Failures) {
  EXPECT_EQ(ConnectPathControllers(nullptr), EFI_INVALID_PARAMETER);
  // No handle carries any prefix of the path.
  EXPECT_EQ(ConnectPathControllers(AsPath(Target)), EFI_NOT_FOUND);
  EXPECT_EQ(platform.CallCount("ConnectController"), 0u);
  // Nothing left to dispatch: the dispatcher's own answer.
  platform.AddHandle(Path({Pci}));
  platform.dxe.SetDispatchResult(EFI_NOT_READY);
  // The controller's handle matches now, but connecting it brings no progress, so the dispatcher's
  // status becomes the result.
  EXPECT_EQ(ConnectPathControllers(AsPath(Target)), EFI_NOT_READY);
  EXPECT_EQ(platform.CallCount("DxeServices.Dispatch"), 1u);
  // Without the DXE services there is nothing that could still dispatch.
  DxeServices = nullptr;
  EXPECT_EQ(ConnectPathControllers(AsPath(Target)), EFI_NOT_FOUND);
  // The count is still 1 from the previous call, so the dispatcher was not reached again.
  EXPECT_EQ(platform.CallCount("DxeServices.Dispatch"), 1u);
}

}  // namespace
