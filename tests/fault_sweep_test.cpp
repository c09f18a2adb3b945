// Fault injection over the launch scenarios: each scenario runs once as it
// is, then once per fault point with exactly one fault: the nth allocation
// fails, or the nth call of one firmware service answers an error (each of
// INJECTED_STATUSES in turn: a firmware may refuse with any of them, and none
// of them says that a variable is absent).
// Whatever failed, the run must leave the stored boot options and the vendor
// record as they were (only options that were missing or invalid may go),
// give back every block of pool and every page, close what it opened, and
// leave nothing that would make the cold-reset gate reset on every start.
//
// Each point needs a platform of its own, so these tests hold their platforms
// themselves (one at a time) instead of deriving from PlatformTest, and check
// what its end of test checks, and more, after every point.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "boot/boot_sequence.h"
#include "boot/usb_connect.h"
#include "boot/vendor_policy.h"
#include "core/pool.h"
#include "core/vendor_guids.h"
#include "devpath/device_path.h"
#include "devpath/partition_cache.h"
#include "hostfw/boot_sectors.h"
#include "hostfw/memory_types.h"
#include "hostfw/path_builder.h"
#include "hostfw/pe_builder.h"
#include "hostfw/platform.h"
#include "hostfw/text.h"
#include "loadopt/load_option_variable.h"
#include "loadopt/vendor_boot_order.h"
#include "recovery/cold_reset_gate.h"
#include "recovery/launch_recovery.h"
#include "uefi/guids.h"
#include "uefi/protocols/load_file.h"
#include "uefi/protocols/ram_disk.h"

namespace {

using hostfw::Bytes;
using hostfw::Cat;
using hostfw::Path;
using hostfw::Platform;

const std::u16string WBM = u"EFI\\Microsoft\\Boot\\bootmgfw.efi";
const std::u16string RL = u"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi";
const std::u16string BOOT_FILE = u"EFI\\BOOT\\BOOTX64.EFI";
const Bytes Image = hostfw::BuildPeImage({.Payload = {0xC3, 'F'}});
// Large enough to be read into pages rather than pool.
const Bytes LargeImage = hostfw::BuildPeImage({.Payload = Bytes(64 * 1024, 0x90)});
const Bytes Acpi = hostfw::AcpiRootNode();

// Services whose failure the sweep does not inject: allocations are swept
// through their own count; a release that fails (FreePool, CloseEvent,
// Close, UnloadImage, Unregister, RemovePackageList, LeaveScope) leaves its
// object behind by definition; the others return no status (EnterScope's
// answer means nothing, so no answer of it can be a failure).
const std::set<std::string> NOT_SWEPT = {"AllocatePool",
                                         "FreePool",
                                         "AllocatePages",
                                         "FreePages",
                                         "CloseEvent",
                                         "File.Close",
                                         "UnloadImage",
                                         "RamDisk.Unregister",
                                         "HiiDatabase.RemovePackageList",
                                         "CallerScope.EnterScope",
                                         "CallerScope.LeaveScope",
                                         "CopyMem",
                                         "SetMem",
                                         "RaiseTPL",
                                         "RestoreTPL",
                                         "ResetSystem",
                                         "TokenPcd.Get32",
                                         "TokenPcd.GetBool",
                                         "PiPcd.GetBool",
                                         "PromptPolicy.QueryPromptSuppressed",
                                         "VolumeLabelFilter.IsLabelExcluded"};

struct Scenario {
  const char *Name;
  // Puts devices, files and variables in place (the driver started) and
  // returns the entry under test.
  std::function<std::function<void()>(Platform &)> Setup;
  // What the run does without a fault, so that a sweep over a scenario that
  // does not get where it should fails instead of passing vacuously.
  std::function<void(Platform &)> Expect;
  // A drive with locking enabled: the gate's cold reset may end the run.
  bool Gate = false;
};

// What GoogleTest shows for a scenario in a test's name and its failures.
void PrintTo(const Scenario &S, std::ostream *Out) { *Out << S.Name; }

// ---- the scenarios -----------------------------------------------------------

std::u16string BootName(UINT16 Number) {
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  FormatLoadOptionVariableName(Name, LOAD_OPTION_TYPE_BOOT, Number);
  return std::u16string(reinterpret_cast<const char16_t *>(Name));
}

void StoreOption(UINT16 Number, const std::u16string &Description, const Bytes &FilePath) {
  BOOT_LOAD_OPTION Option = {};
  ASSERT_EQ(InitializeLoadOption(&Option, Number, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                                 reinterpret_cast<const CHAR16 *>(Description.c_str()), hostfw::AsPath(FilePath),
                                 nullptr, 0, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(WriteLoadOptionVariable(&Option), EFI_SUCCESS);
  FreeLoadOption(&Option);
}

Bytes VendorRecord(const std::vector<UINT16> &Numbers) {
  Bytes R(VENDOR_BOOT_ORDER_SIZE, 0);
  R[VENDOR_BOOT_ORDER_COUNT_OFFSET] = UINT8(Numbers.size());
  for (size_t i = 0; i < Numbers.size(); ++i) {
    R[VENDOR_BOOT_ORDER_POSITIONS_OFFSET + i] = UINT8(Numbers.size() - i);
    R[VENDOR_BOOT_ORDER_OPTION_NUMBERS_OFFSET + 2 * i] = UINT8(Numbers[i]);
    R[VENDOR_BOOT_ORDER_OPTION_NUMBERS_OFFSET + 2 * i + 1] = UINT8(Numbers[i] >> 8);
    R[VENDOR_BOOT_ORDER_ENABLE_FLAGS_OFFSET + i] = 1;
  }
  R[77] = 0xA5;  // the platform's own bytes, kept whatever is edited
  R[78] = 0x5A;
  return R;
}

// What the firmware's boot manager and the platform's setup left: listed
// options (one the equal of RecoveryLoaderPath's option, one whose bytes are
// garbage) and the vendor record over them.
void StoredOptions(Platform &P, const Bytes &RecoveryLoaderPath) {
  StoreOption(0, RL, RecoveryLoaderPath);
  StoreOption(1, u"Other disk", Path({hostfw::PciNode(0, 9), hostfw::FileNode(u"EFI\\other.efi")}));
  // Garbage the stock firmware's checks would refuse; other stores may hold it.
  P.PlaceUncheckedVariable(BootName(3), EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, {0x01, 0x00, 0x00, 0x00, 0x40, 0x00, 'x'});
  P.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, hostfw::Le16Bytes({1, 3, 0}));
  P.SetVariable(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID, VENDOR_BOOT_ORDER_ATTRIBUTES, VendorRecord({1, 3, 0}));
  P.SetVariable(VENDOR_BOOT_OPTIONS_NAME, VENDOR_VARIABLE_GUID, VENDOR_BOOT_ORDER_ATTRIBUTES, {0, 0, 0, 0, 1, 1, 0, 0});
}

void Firmware(Platform &P) {
  ASSERT_EQ(P.StartDriver(), EFI_SUCCESS);
  P.statusCodes.Install();
  // Images that hand back exit data, which the launch must release.
  P.images.DefineDefault({EFI_SUCCESS, [](hostfw::ImageRun &Run) {
                            Run.ExitData = u"done";
                            return EFI_ABORTED;
                          }});
}

// The platform of every recovery launch: a GPT volume with both loaders, a
// display with the preferred mode, the stored options.
void LaunchPlatform(Platform &P, const Bytes &Loader = Image) {
  Firmware(P);
  P.graphics.Install({{1024, 768}, {1920, 1080}, {800, 600}});
  P.SetPcd32(631, 1920);
  P.SetPcd32(632, 1080);
  const Bytes Nodes = Cat({hostfw::PciNode(0, 2), hostfw::GptPartitionNode(1, 2048, 65536, 2)});
  P.files.AddVolume(Cat({Nodes, hostfw::EndEntire()}), {{{WBM, Loader}, {RL, Loader}}});
  StoredOptions(P, Cat({Nodes, hostfw::FileNode(RL), hostfw::EndEntire()}));
}

std::function<void()> Launch() {
  return [] { LaunchRecovery(); };
}

// One launch of an unnumbered option with this path, as the recovery launch
// makes its records.
std::function<void()> BootPath(Bytes FilePath) {
  return [FilePath] {
    BOOT_LOAD_OPTION Option = {};
    if (InitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                             u"Short form", hostfw::AsPath(FilePath), nullptr, 0, nullptr) != EFI_SUCCESS)
      return;
    LaunchLoadOption(&Option);
    FreeLoadOption(&Option);
    PoolFree(Option.ExitData);
  };
}

void BootPlatform(Platform &P) {
  Firmware(P);
  StoredOptions(P, Path({hostfw::PciNode(0, 7), hostfw::FileNode(RL)}));
}

Bytes Le16(UINT16 V) { return {UINT8(V), UINT8(V >> 8)}; }

std::vector<Scenario> Scenarios() {
  return {
      {"RecoveryLoaderThenFallback",
       [](Platform &P) {
         LaunchPlatform(P);
         P.securityDevices.AddTcgDrive(0x0203, 0x01);  // locking supported, not enabled
         return Launch();
       },
       [](Platform &P) { EXPECT_EQ(P.images.Runs.size(), 2u); }},
      {"LargeLoadersFromPages",
       [](Platform &P) {
         LaunchPlatform(P, LargeImage);
         return Launch();
       },
       [](Platform &P) {
         EXPECT_EQ(P.images.Runs.size(), 2u);
         EXPECT_EQ(P.CallCount("AllocatePages"), 2u);
       }},
      {"ColdResetGate",
       [](Platform &P) {
         LaunchPlatform(P);
         P.securityDevices.AddTcgDrive(0x0203, 0x03);
         return Launch();
       },
       [](Platform &P) { EXPECT_EQ(P.resets.size(), 1u); },
       true},
      {"ColdResetGateAfterTheReset",
       [](Platform &P) {
         LaunchPlatform(P);
         P.securityDevices.AddTcgDrive(0x0302, 0x07);
         P.SetVariable(COLD_RESET_MARK_NAME, VENDOR_VARIABLE_GUID, 3, {0});
         return Launch();
       },
       [](Platform &P) {
         EXPECT_EQ(P.images.Runs.size(), 2u);
         EXPECT_FALSE(P.variables.Exists(COLD_RESET_MARK_NAME, VENDOR_VARIABLE_GUID));
       },
       true},
      {"SecureBootRefusalPrompt",
       [](Platform &P) {
         P.hii.Install();
         P.prompt.InstallDialog();
         P.prompt.InstallCallerScope();
         LaunchPlatform(P);
         P.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                       {1});
         P.SetVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, {'d', 'e', '-', 'D', 'E'});
         P.images.RefuseAll(EFI_SECURITY_VIOLATION);
         return Launch();
       },
       [](Platform &P) { EXPECT_EQ(P.prompt.Dialogs.size(), 2u); }},
      {"EncryptedDiskMeasures",
       [](Platform &P) {
         Firmware(P);
         EFI_HANDLE Disk = P.disks.AddGptDisk(Path({Acpi, hostfw::PciNode(2, 0x1F)}), {.Blocks = 256});
         EFI_HANDLE Volume = P.disks.AddGptVolume(Disk, hostfw::VolumeSpec{{{WBM, Image}}}, 64);
         P.disks.Write(Volume, 0, hostfw::BitLockerBootSector());
         Bytes Factory(20, 0);
         Factory[19] = 1;
         P.SetVariable(u"FactoryConfigFlags", FACTORY_CONFIG_FLAGS_GUID, hostfw::kNvBsRt, Factory);
         P.SetPcdBool(619, true);
         P.vendor.InstallPlatformMode(7);
         P.SetCmos(USB_CONNECT_CMOS_REGISTER, 1);
         P.usb.AddHostController(Path({Acpi, hostfw::PciNode(0, 0x14)}));
         StoredOptions(P, Path({hostfw::PciNode(0, 7), hostfw::FileNode(RL)}));
         return Launch();
       },
       [](Platform &P) {
         EXPECT_EQ(P.images.Runs.size(), 1u);
         EXPECT_EQ(P.vendor.ModeWrites, (std::vector<UINT32>{2, 7}));
       }},
      {"MemoryTypeInformation",
       [](Platform &P) {
         LaunchPlatform(P);
         hostfw::InstallMemoryTypeInformation(P, BOOT_WITH_FULL_CONFIGURATION,
                                              hostfw::MemoryTypeArray({{4, 100}, {3, 50}, {6, 8}}),
                                              hostfw::MemoryTypeArray({{4, 160}, {3, 20}}));
         return Launch();
       },
       [](Platform &P) {
         EXPECT_TRUE(P.variables.Exists(u"MemoryTypeInformation", MEMORY_TYPE_INFORMATION_GUID));
       }},
      {"PartitionShortFormThroughTheCache",
       [](Platform &P) {
         BootPlatform(P);
         EFI_HANDLE Disk = P.disks.AddGptDisk(Path({Acpi, hostfw::PciNode(0, 3)}), {.Blocks = 256});
         EFI_HANDLE Volume = P.disks.AddGptVolume(Disk, hostfw::VolumeSpec{{{u"EFI\\app.efi", Image}}}, 64);
         const Bytes HdNode = P.disks.HardDriveNodeOf(Volume);
         // A partition seen behind another controller first, then the real one.
         const Bytes Stale = Path({Acpi, hostfw::PciNode(0, 9), HdNode});
         P.SetVariable(PARTITION_CACHE_VARIABLE_NAME, HDDP_VARIABLE_GUID, PARTITION_CACHE_ATTRIBUTES,
                       hostfw::MultiInstance({Stale, hostfw::PathBytes(DevPathOfHandle(Volume))}));
         return BootPath(Path({HdNode, hostfw::FileNode(u"EFI\\app.efi")}));
       },
       [](Platform &P) { EXPECT_EQ(P.images.Runs.size(), 1u); }},
      {"UsbWwidShortForm",
       [](Platform &P) {
         BootPlatform(P);
         EFI_HANDLE Controller = P.usb.AddHostController(Path({Acpi, hostfw::PciNode(0, 0x14)}));
         P.usb.Plug(Controller, 1, hostfw::UsbStick(0x0781, 0x5567, u"XY0042"),
                    hostfw::VolumeSpec{{{BOOT_FILE, Image}}});
         Bytes Serial;
         for (char16_t C : std::u16string(u"0042")) Serial = Cat({Serial, Le16(C)});
         const Bytes Wwid = hostfw::Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP,
                                         Cat({Le16(0), Le16(0x0781), Le16(0x5567), Serial}));
         return BootPath(Path({Wwid}));
       },
       [](Platform &P) { EXPECT_EQ(P.images.Runs.size(), 1u); }},
      {"FileShortFormRemovableFirst",
       [](Platform &P) {
         BootPlatform(P);
         P.disks.AddVolumeDisk(Path({Acpi, hostfw::PciNode(0, 0x15)}), hostfw::VolumeSpec{{{u"EFI\\other.efi", Image}}},
                               {.Blocks = 64, .Removable = true});
         EFI_HANDLE Disk = P.disks.AddGptDisk(Path({Acpi, hostfw::PciNode(0, 4)}), {.Blocks = 256});
         P.disks.AddGptVolume(Disk, hostfw::VolumeSpec{{{u"EFI\\app.efi", Image}}}, 64);
         return BootPath(Path({hostfw::FileNode(u"\\EFI\\app.efi")}));
       },
       [](Platform &P) { EXPECT_EQ(P.images.Runs.size(), 1u); }},
      {"UriThroughARamDisk",
       [](Platform &P) {
         BootPlatform(P);
         const Bytes Uri = hostfw::Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, Bytes{'h', 't', 't', 'p', ':', '/', '/'});
         P.loadFiles.AddFileSystemDevice(Path({Acpi, hostfw::PciNode(0, 5), Uri}),
                                         {Bytes(6000, 0xE5), hostfw::VolumeSpec{{{BOOT_FILE, Image}}}});
         return BootPath(Path({Uri}));
       },
       [](Platform &P) { EXPECT_EQ(P.images.Runs.size(), 1u); }},
  };
}

// ---- what a run must leave -------------------------------------------------

std::vector<UINT16> Entries(const std::optional<Bytes> &Order) {
  std::vector<UINT16> Out;
  if (Order)
    for (size_t i = 0; i + 1 < Order->size(); i += 2) Out.push_back(UINT16((*Order)[i] | (*Order)[i + 1] << 8));
  return Out;
}

// The stored state a run must keep: the listed options whose bytes are
// valid, their places in BootOrder, and the vendor record.
struct StoredState {
  std::map<UINT16, Bytes> Valid;
  std::vector<UINT16> ValidOrder;
  std::optional<Bytes> Vendor;
};

StoredState Snapshot(Platform &P) {
  StoredState S;
  for (UINT16 Number : Entries(P.GetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE))) {
    const auto Value = P.GetVariable(BootName(Number), EFI_GLOBAL_VARIABLE);
    if (!Value || !IsValidLoadOptionVariable(Value->data(), Value->size())) continue;
    S.Valid[Number] = *Value;
    S.ValidOrder.push_back(Number);
  }
  S.Vendor = P.GetVariable(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID);
  return S;
}

// The record's entries (number and enable flag) that name valid options.
std::vector<std::pair<UINT16, UINT8>> VendorEntries(const Bytes &R, const StoredState &S) {
  std::vector<std::pair<UINT16, UINT8>> Out;
  const size_t Count = VendorBootOrderEntryCount(R.data(), R.size());
  for (size_t i = 0; i < Count; ++i) {
    const UINT16 Number = UINT16(R[VENDOR_BOOT_ORDER_OPTION_NUMBERS_OFFSET + 2 * i] |
                                 R[VENDOR_BOOT_ORDER_OPTION_NUMBERS_OFFSET + 2 * i + 1] << 8);
    if (S.Valid.count(Number)) Out.emplace_back(Number, R[VENDOR_BOOT_ORDER_ENABLE_FLAGS_OFFSET + i]);
  }
  return Out;
}

void KeepIfLive(Platform &P, const void *Block) {
  if (Block != nullptr && P.pool.Find(Block) != nullptr) P.Keep(Block);
}

// What is wrong after a run; empty when nothing is.
// How the injected fault excuses what it leaves: an image handed to
// StartImage is the firmware's (one whose start failed before it ran cannot
// be told from one that ran and returned an error), and the pages of a RAM
// disk the firmware cannot withdraw stay under it rather than be freed.
struct Excused {
  bool StartFailed = false;
  bool RamDiskKept = false;
};

std::vector<std::string> Problems(Platform &P, const StoredState &Before, bool Reset, Excused Excuse) {
  std::vector<std::string> Out;
  for (const auto &[Number, Value] : Before.Valid)
    if (P.GetVariable(BootName(Number), EFI_GLOBAL_VARIABLE) != Value)
      Out.push_back(hostfw::Narrow(BootName(Number)) + " was changed or deleted");
  std::vector<UINT16> Order;
  for (UINT16 Number : Entries(P.GetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE)))
    if (Before.Valid.count(Number)) Order.push_back(Number);
  if (Order != Before.ValidOrder) Out.push_back("BootOrder no longer lists every valid option in its place");
  if (Before.Vendor) {
    const auto After = P.GetVariable(VENDOR_BOOT_ORDER_NAME, VENDOR_VARIABLE_GUID);
    if (!After || After->size() != Before.Vendor->size() || (*After)[77] != (*Before.Vendor)[77] ||
        (*After)[78] != (*Before.Vendor)[78] || VendorEntries(*After, Before) != VendorEntries(*Before.Vendor, Before))
      Out.push_back("the vendor record lost or changed a valid option's entry");
  }
  // A reset ends the run wherever it was: memory and handles do not survive it.
  if (Reset) return Out;
  // Module-wide state, and what a launch record may keep.
  KeepIfLive(P, VendorBootOrderCache);
  KeepIfLive(P, VendorBootOptionsCache);
  for (const BOOT_LOAD_OPTION *Record : {&RecoveryLoaderOption, &WindowsRecoveryOption})
    for (const void *Block : {static_cast<const void *>(Record->Description), static_cast<const void *>(Record->FilePath),
                              static_cast<const void *>(Record->OptionalData), static_cast<const void *>(Record->ExitData)})
      KeepIfLive(P, Block);
  for (const hostfw::Allocation &A : P.pool.Leaks())
    if (!(Excuse.RamDiskKept && A.Pages != 0 && A.Type == EfiReservedMemoryType))
      Out.push_back("allocation #" + std::to_string(A.Serial) + " (" +
                  (A.Pages ? std::to_string(A.Pages) + " pages" : std::to_string(A.Size) + " bytes") +
                  ") was not given back");
  if (P.files.OpenHandles() != 0) Out.push_back("file handles were left open");
  if (P.tpl.Current() != TPL_APPLICATION) Out.push_back("the TPL was left raised");
  if (P.events.OpenDriverEvents() != 0) Out.push_back("an event was left open");
  if (!P.ramDisks.Live().empty() && !Excuse.RamDiskKept) Out.push_back("a RAM disk was left registered");
  if (P.images.LiveImages() != 0 && !Excuse.StartFailed)
    Out.push_back("a loaded image was neither started nor unloaded");
  if (P.hii.LiveCount() != 0) Out.push_back("the message packages were left in the HII database");
  if (!P.prompt.OpenScopes.empty()) Out.push_back("a caller scope was left open");
  return Out;
}

// Two more starts with nothing failing: if both reset, every start would.
bool GateResetsOnEveryStart() {
  int Resets = 0;
  for (int Start = 0; Start < 2; ++Start) {
    try {
      ApplyColdResetGate();
    } catch (const hostfw::PlatformReset &) {
      ++Resets;
    }
  }
  return Resets == 2;
}

// ---- the sweep -------------------------------------------------------------

// The errors a failing call answers. EFI_INVALID_PARAMETER and
// EFI_OUT_OF_RESOURCES are also what the driver's own checks give, so a
// caller that reads meaning into a status it passed on is caught.
const std::pair<EFI_STATUS, const char *> INJECTED_STATUSES[] = {
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
};

struct FaultPoint {
  std::string Service;  // empty: an allocation
  size_t Nth;
  size_t StatusIndex = 0;  // into INJECTED_STATUSES
  std::string Name() const {
    return Service.empty() ? "allocation " + std::to_string(Nth)
                           : Service + " call " + std::to_string(Nth) + " answering " +
                                 INJECTED_STATUSES[StatusIndex].second;
  }
};

struct Figures {
  size_t AllocationPoints = 0;
  size_t CallPoints = 0;
  size_t Failed = 0;
};

// One run of the scenario with at most one fault; the problems it left.
std::vector<std::string> RunPoint(const Scenario &S, const std::optional<FaultPoint> &Point, size_t *Allocations,
                                  std::map<std::string, size_t> *Calls) {
  Platform P;
  P.pool.PoisonFreedBlocks();
  const std::function<void()> Entry = S.Setup(P);
  const StoredState Before = Snapshot(P);
  const size_t FirstAllocation = P.pool.AllocationCount();
  const size_t FirstCall = P.calls.All().size();
  if (Point && Point->Service.empty()) P.FailAllocation(Point->Nth);
  if (Point && !Point->Service.empty())
    P.FailCall(Point->Service, Point->Nth, INJECTED_STATUSES[Point->StatusIndex].first);

  bool Reset = false;
  try {
    Entry();
  } catch (const hostfw::PlatformReset &) {
    Reset = true;
  }
  if (!Point) S.Expect(P);
  if (Allocations != nullptr) *Allocations = P.pool.AllocationCount() - FirstAllocation;
  if (Calls != nullptr)
    for (size_t i = FirstCall; i < P.calls.All().size(); ++i)
      if (!NOT_SWEPT.count(P.calls.All()[i].Service)) ++(*Calls)[P.calls.All()[i].Service];

  Excused Excuse;
  if (Point && !Point->Service.empty()) {
    // The failed call is the Nth of its service since the fault was armed.
    std::string Args;
    size_t Seen = 0;
    for (size_t i = FirstCall; i < P.calls.All().size() && Seen < Point->Nth; ++i)
      if (P.calls.All()[i].Service == Point->Service && ++Seen == Point->Nth) Args = P.calls.All()[i].Args;
    Excuse.StartFailed = Point->Service == "StartImage";
    // A RAM disk is ours only through the Load File device on its path: a
    // firmware that cannot locate that device leaves the disk unknown, and
    // its pages are kept rather than freed from under it.
    Excuse.RamDiskKept =
        (Point->Service == "LocateProtocol" && Args == hostfw::GuidText(EFI_RAM_DISK_PROTOCOL_GUID)) ||
        (Point->Service == "LocateDevicePath" && Args == hostfw::GuidText(EFI_LOAD_FILE_PROTOCOL_GUID));
  }
  std::vector<std::string> Out = Problems(P, Before, Reset, Excuse);
  P.calls.ClearFailures();
  P.FailAllocation(~UINTN(0));
  if (S.Gate && GateResetsOnEveryStart()) Out.push_back("the cold-reset gate would reset on every start");
  return Out;
}

int FailureCount() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

Figures Sweep(const Scenario &S) {
  Figures F;
  size_t Allocations = 0;
  std::map<std::string, size_t> Calls;
  {
    SCOPED_TRACE("without a fault");
    for (const std::string &Problem : RunPoint(S, std::nullopt, &Allocations, &Calls)) ADD_FAILURE() << Problem;
  }
  if (::testing::Test::HasFailure()) return F;
  std::vector<FaultPoint> Points;
  for (size_t n = 1; n <= Allocations; ++n) Points.push_back({"", n});
  for (const auto &[Service, Count] : Calls)
    for (size_t n = 1; n <= Count; ++n)
      for (size_t Status = 0; Status < std::size(INJECTED_STATUSES); ++Status) Points.push_back({Service, n, Status});
  for (const FaultPoint &Point : Points) {
    SCOPED_TRACE(Point.Name());
    // hostfw reports misuse (a foreign FreePool, an unsimulated service) as
    // failures of its own; those count against the point too.
    const int Before = FailureCount();
    for (const std::string &Problem : RunPoint(S, Point, nullptr, nullptr)) ADD_FAILURE() << Problem;
    if (FailureCount() != Before) ++F.Failed;
    (Point.Service.empty() ? F.AllocationPoints : F.CallPoints)++;
  }
  return F;
}

// The figures of each scenario, for the robustness report.
void Report(const char *Name, const Figures &F) {
  const char *File = std::getenv("FAULT_SWEEP_REPORT");
  if (File == nullptr) return;
  FILE *Out = std::fopen(File, "a");
  if (Out == nullptr) return;
  std::fprintf(Out, "| `%s` | %zu | %zu | %zu | %zu |\n", Name, F.AllocationPoints, F.CallPoints,
               F.AllocationPoints + F.CallPoints, F.Failed);
  std::fclose(Out);
}

class LaunchUnderFaults : public ::testing::TestWithParam<Scenario> {};

TEST_P(LaunchUnderFaults, KeepsStoredOptionsPoolAndGate) {
  const Figures F = Sweep(GetParam());
  Report(GetParam().Name, F);
  // The sweep reached into the launch: both kinds of fault were tried.
  EXPECT_GT(F.AllocationPoints, 0u);
  EXPECT_GT(F.CallPoints, 0u);
  EXPECT_EQ(F.Failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, LaunchUnderFaults, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &Info) { return std::string(Info.param.Name); });

}  // namespace
