// The real-firmware bench (the ESP's BOOTX64.EFI). It starts the test
// platform and RecoveryLaunch.efi as the e2e launcher does, hooks the firmware
// tables the driver calls (bench/firmware/call_hooks.h) and then, round after
// round:
//   - calls LaunchRecovery and splits the time from the call to the recovery
//     loader's entry into the steps of the launch, by the driver's own
//     firmware calls that open each step;
//   - with the hooks taken out, loads and starts the same file from the same
//     volume with a bare LoadImage + StartImage, as the firmware would.
// When the ESP also holds RecoveryLaunchBase.efi (another build of the
// driver, bench/firmware_pair.sh), both are started and each round launches
// both, in turns (the baseline first in odd rounds, second in even ones), so
// the two builds meet the same machine load; the baseline's lines begin
// "bench-base" instead of "bench".
// Lines on the debug console (after the "RL-E2E: " prefix), all times in
// timestamp-counter ticks:
//   bench tsc-hz <n>
//   bench builds <1|2>
//   bench round <r> step <name> ticks <t> calls <c> in-calls <t>
//   bench round <r> launch ticks <t> fallback ticks <t> whole ticks <t> status 0x<s>
//         reads <n> read-ticks <t> launch-reads <n>   (the driver's Block I/O
//         reads in the first boot attempt and the time spent in them, and its
//         reads in the whole launch)
//   bench round <r> bare load ticks <t> entry ticks <t>
//   bench trace <service> <guid Data1 or variable name> at <t> for <t>   (round 1)
//   bench done | bench failed <what>
#include "bench/firmware/bench_clock.h"
#include "bench/firmware/call_hooks.h"
#include "core/recovery_launch_guid.h"
#include "e2e/apps/support.h"
#include "uefi/guids.h"
#include "uefi/protocols/graphics_output.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/protocols/simple_file_system.h"
#include "uefi/protocols/storage_security_command.h"

namespace {
constexpr const CHAR16 *kDriverFile = u"\\RecoveryLaunch.efi";
constexpr const CHAR16 *kBaselineFile = u"\\RecoveryLaunchBase.efi";
constexpr const CHAR16 *kPlatformFile = u"\\E2ePlatform.efi";
constexpr const CHAR16 *kRecoveryLoader = u"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi";
constexpr UINTN kRounds = 9;
// Two builds share a run: more rounds keep each build's medians as steady.
constexpr UINTN kPairedRounds = 15;
constexpr UINTN kCalibrationMicroseconds = 200000;

EFI_SYSTEM_TABLE *System;
EFI_BOOT_SERVICES *Boot;
EFI_HANDLE Self;
BENCH_CLOCK_PROTOCOL Clock;
// What the lines of the launch being measured begin with.
const CHAR8 *Tag = "bench";

[[noreturn]] VOID Fail(const CHAR8 *What, EFI_STATUS Status) {
  E2eStatusLine(What, Status);
  E2eLine("bench failed");
  PowerOff(System);
}

VOID Number(UINT64 Value) {
  DebugPrint(" ");
  DebugPrintDecimal(Value);
}

BOOLEAN NameIs(const CHAR16 *Name, const CHAR16 *Wanted) {
  for (; *Wanted != 0; ++Name, ++Wanted)
    if (*Name != *Wanted) return FALSE;
  return *Name == 0;
}

// The driver's loaded image; *Handle (when given) receives its image handle.
// A file the volume lacks gives NULL when Optional.
EFI_LOADED_IMAGE_PROTOCOL *StartDriverFile(const CHAR16 *File, EFI_HANDLE *Handle = nullptr,
                                           BOOLEAN Optional = FALSE) {
  EFI_HANDLE Driver = nullptr;
  EFI_STATUS Status = LoadImageFromOwnVolume(Boot, Self, File, &Driver);
  if (Optional && Status == EFI_NOT_FOUND) return nullptr;
  if (EFI_ERROR(Status)) Fail("bench driver LoadImage failed", Status);
  if (Handle != nullptr) *Handle = Driver;
  VOID *Loaded = nullptr;
  Status = Boot->HandleProtocol(Driver, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded);
  if (EFI_ERROR(Status)) Fail("bench driver LoadedImage missing", Status);
  Status = Boot->StartImage(Driver, nullptr, nullptr);
  if (EFI_ERROR(Status)) Fail("bench driver StartImage failed", Status);
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded);
}

UINT64 TscHz() {
  const UINT64 Start = ReadTsc();
  Boot->Stall(kCalibrationMicroseconds);
  return (ReadTsc() - Start) * (1000000 / kCalibrationMicroseconds);
}

// The first record from Index on that Matches, or CallRecordCount.
template <typename F>
UINTN FindRecord(UINTN Index, F &&Matches) {
  for (; Index < CallRecordCount; ++Index)
    if (Matches(CallRecords[Index])) return Index;
  return CallRecordCount;
}

struct STEP_BOUNDS {
  const CHAR8 *Name;
  UINT64 Start;
  UINT64 End;
};

// Calls opened in [Start, End) and the ticks spent inside them.
VOID ReportStep(UINTN Round, const STEP_BOUNDS &Step) {
  UINTN Calls = 0;
  UINT64 InCalls = 0;
  for (UINTN i = 0; i < CallRecordCount; ++i) {
    const CALL_RECORD &R = CallRecords[i];
    if (R.Entered < Step.Start || R.Entered >= Step.End) continue;
    ++Calls;
    InCalls += (R.Returned < Step.End ? R.Returned : Step.End) - R.Entered;
  }
  E2eBegin();
  DebugPrint(Tag);
  DebugPrint(" round");
  Number(Round);
  DebugPrint(" step ");
  DebugPrint(Step.Name);
  DebugPrint(" ticks");
  Number(Step.End - Step.Start);
  DebugPrint(" calls");
  Number(Calls);
  DebugPrint(" in-calls");
  Number(InCalls);
  E2eEnd();
}

VOID ReportTrace(UINT64 Called, UINT64 Until) {
  for (UINTN i = 0; i < CallRecordCount && CallRecords[i].Entered < Until; ++i) {
    const CALL_RECORD &R = CallRecords[i];
    E2eBegin();
    DebugPrint(Tag);
    DebugPrint(" trace ");
    DebugPrint(BenchServiceNames[R.Service]);
    DebugPrint(" ");
    if (R.Name[0] != 0)
      DebugPrintWide(R.Name);
    else
      DebugPrintHex(R.Guid);
    DebugPrint(" at");
    Number(R.Entered - Called);
    DebugPrint(" for");
    Number(R.Returned - R.Entered);
    E2eEnd();
  }
}

// The steps of the first boot attempt, each opened by the first driver call
// that belongs to it:
//   volume search     from the call
//   display mode      HandleProtocol for Graphics Output
//   gate              LocateHandleBuffer for storage security
//   numbering and     the first allocation or device path lookup after it
//   variables         (the record's path; the gate makes neither), up to the
//                     return of the BootCurrent write
//   ready-to-boot     after BootCurrent
//   memory type       the first MemoryTypeInformation variable call
//   image search      RaiseTPL (the path's controllers are connected first)
//   LoadImage         the call itself
//   platform checks   from its return: the image buffer freed, the
//                     encrypted-disk check
//   start             HandleProtocol for the loaded image, up to the
//                     recovery loader's entry
VOID ReportLaunch(UINTN Round, UINT64 Called, UINT64 Returned, EFI_STATUS Status) {
  if (CallRecordsLost != 0) Fail("bench call records lost", CallRecordsLost);
  if (Clock.Starts < 2) Fail("bench loaders started", Clock.Starts);
  const UINT64 LoaderEntered = Clock.Entered[0];
  const UINTN Display = FindRecord(0, [](const CALL_RECORD &R) {
    return R.Service == BENCH_HANDLE_PROTOCOL && R.Guid == EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID.Data1;
  });
  const UINTN Gate = FindRecord(Display, [](const CALL_RECORD &R) {
    return R.Service == BENCH_LOCATE_HANDLE_BUFFER && R.Guid == EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID.Data1;
  });
  const UINTN Record = FindRecord(Gate, [](const CALL_RECORD &R) {
    return R.Service == BENCH_ALLOCATE_POOL ||
           (R.Service == BENCH_HANDLE_PROTOCOL && R.Guid == EFI_DEVICE_PATH_PROTOCOL_GUID.Data1);
  });
  const UINTN BootCurrent = FindRecord(Record, [](const CALL_RECORD &R) {
    return R.Service == BENCH_SET_VARIABLE && NameIs(R.Name, u"BootCurrent");
  });
  const UINTN MemoryType = FindRecord(BootCurrent, [](const CALL_RECORD &R) {
    return (R.Service == BENCH_GET_VARIABLE || R.Service == BENCH_SET_VARIABLE) &&
           NameIs(R.Name, u"MemoryTypeInformation");
  });
  const UINTN Connect = FindRecord(BootCurrent, [](const CALL_RECORD &R) { return R.Service == BENCH_RAISE_TPL; });
  const UINTN Load = FindRecord(Connect, [](const CALL_RECORD &R) { return R.Service == BENCH_LOAD_IMAGE; });
  const UINTN Start = FindRecord(Load, [](const CALL_RECORD &R) {
    return R.Service == BENCH_HANDLE_PROTOCOL && R.Guid == EFI_LOADED_IMAGE_PROTOCOL_GUID.Data1;
  });
  if (Start == CallRecordCount || CallRecords[Start].Entered > LoaderEntered) Fail("bench step boundary not seen", Start);

  const UINT64 MemoryTypeStart =
      MemoryType < Connect ? CallRecords[MemoryType].Entered : CallRecords[Connect].Entered;
  const STEP_BOUNDS Steps[] = {
      {"volume-search", Called, CallRecords[Display].Entered},
      {"display-mode", CallRecords[Display].Entered, CallRecords[Gate].Entered},
      {"gate", CallRecords[Gate].Entered, CallRecords[Record].Entered},
      {"numbering-and-variables", CallRecords[Record].Entered, CallRecords[BootCurrent].Returned},
      {"ready-to-boot", CallRecords[BootCurrent].Returned, MemoryTypeStart},
      {"memory-type", MemoryTypeStart, CallRecords[Connect].Entered},
      {"image-search-and-read", CallRecords[Connect].Entered, CallRecords[Load].Entered},
      {"load-image", CallRecords[Load].Entered, CallRecords[Load].Returned},
      {"platform-checks", CallRecords[Load].Returned, CallRecords[Start].Entered},
      {"start", CallRecords[Start].Entered, LoaderEntered},
  };
  for (const STEP_BOUNDS &Step : Steps) ReportStep(Round, Step);
  if (Round == 1) ReportTrace(Called, LoaderEntered);

  E2eBegin();
  DebugPrint(Tag);
  DebugPrint(" round");
  Number(Round);
  DebugPrint(" launch ticks");
  Number(LoaderEntered - Called);
  DebugPrint(" fallback ticks");
  Number(Clock.Entered[1] - Clock.Returning[0]);
  DebugPrint(" whole ticks");
  Number(Returned - Called);
  DebugPrint(" status ");
  DebugPrintHex(Status);
  UINTN Reads = 0, LaunchReads = 0;
  UINT64 ReadTicks = 0;
  for (UINTN i = 0; i < CallRecordCount; ++i) {
    const CALL_RECORD &R = CallRecords[i];
    if (R.Service != BENCH_BLOCK_IO_READ_BLOCKS) continue;
    ++LaunchReads;
    if (R.Entered < LoaderEntered) {
      ++Reads;
      ReadTicks += R.Returned - R.Entered;
    }
  }
  DebugPrint(" reads");
  Number(Reads);
  DebugPrint(" read-ticks");
  Number(ReadTicks);
  DebugPrint(" launch-reads");
  Number(LaunchReads);
  E2eEnd();
}

// The first volume holding the recovery loader.
EFI_HANDLE FindLoaderVolume() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = Boot->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count,
                                               &Handles);
  if (EFI_ERROR(Status)) Fail("bench no volumes", Status);
  EFI_HANDLE Found = nullptr;
  for (UINTN i = 0; i < Count && Found == nullptr; ++i) {
    EFI_FILE_PROTOCOL *Root = OpenVolumeRootOf(Boot, Handles[i]);
    if (Root == nullptr) continue;
    EFI_FILE_PROTOCOL *File = nullptr;
    if (!EFI_ERROR(Root->Open(Root, &File, kRecoveryLoader, EFI_FILE_MODE_READ, 0))) {
      File->Close(File);
      Found = Handles[i];
    }
    Root->Close(Root);
  }
  Boot->FreePool(Handles);
  if (Found == nullptr) Fail("bench no volume holds the recovery loader", EFI_NOT_FOUND);
  return Found;
}

VOID BareStart(UINTN Round, EFI_HANDLE Volume) {
  EFI_DEVICE_PATH_PROTOCOL *Path = FileDevicePath(Boot, Volume, kRecoveryLoader);
  if (Path == nullptr) Fail("bench loader path", EFI_OUT_OF_RESOURCES);
  Clock.Starts = 0;
  EFI_HANDLE Image = nullptr;
  const UINT64 Called = ReadTsc();
  EFI_STATUS Status = Boot->LoadImage(FALSE, Self, Path, nullptr, 0, &Image);
  const UINT64 Loaded = ReadTsc();
  if (EFI_ERROR(Status)) Fail("bench bare LoadImage failed", Status);
  Status = Boot->StartImage(Image, nullptr, nullptr);
  Boot->FreePool(Path);
  if (EFI_ERROR(Status) || Clock.Starts != 1) Fail("bench bare StartImage failed", Status);
  E2eBegin();
  DebugPrint(Tag);
  DebugPrint(" round");
  Number(Round);
  DebugPrint(" bare load ticks");
  Number(Loaded - Called);
  DebugPrint(" entry ticks");
  Number(Clock.Entered[0] - Called);
  E2eEnd();
}
}  // namespace

extern "C" EFI_STATUS EFIAPI AppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  System = SystemTable;
  Boot = SystemTable->BootServices;
  Self = ImageHandle;
  E2eLine("bench started");
  EFI_HANDLE ClockHandle = nullptr;
  EFI_STATUS Status =
      Boot->InstallProtocolInterface(&ClockHandle, &BENCH_CLOCK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Clock);
  if (EFI_ERROR(Status)) Fail("bench clock not installed", Status);
  E2eBegin();
  DebugPrint("bench tsc-hz");
  Number(TscHz());
  E2eEnd();

  StartDriverFile(kPlatformFile);
  struct BUILD {
    const CHAR8 *Tag;
    const EFI_LOADED_IMAGE_PROTOCOL *Image;
    RECOVERY_LAUNCH_PROTOCOL *Recovery;
  } Builds[2] = {{"bench", nullptr, nullptr}, {"bench-base", nullptr, nullptr}};
  UINTN BuildCount = 1;
  EFI_HANDLE Handles[2] = {};
  Builds[0].Image = StartDriverFile(kDriverFile, &Handles[0]);
  Builds[1].Image = StartDriverFile(kBaselineFile, &Handles[1], TRUE);
  if (Builds[1].Image != nullptr) BuildCount = 2;
  // Each build installed its protocol on its own image handle.
  for (UINTN b = 0; b < BuildCount; ++b) {
    Status = Boot->HandleProtocol(Handles[b], &RECOVERY_LAUNCH_GUID,
                                  reinterpret_cast<VOID **>(&Builds[b].Recovery));
    if (EFI_ERROR(Status)) Fail("bench driver protocol missing", Status);
  }
  E2eBegin();
  DebugPrint("bench builds");
  Number(BuildCount);
  E2eEnd();
  EFI_DXE_SERVICES *Dxe = nullptr;
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i)
    if (GuidEquals(SystemTable->ConfigurationTable[i].VendorGuid, DXE_SERVICES_TABLE_GUID))
      Dxe = static_cast<EFI_DXE_SERVICES *>(SystemTable->ConfigurationTable[i].VendorTable);

  VOID *Gop = nullptr;
  if (EFI_ERROR(Boot->HandleProtocol(SystemTable->ConsoleOutHandle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &Gop)))
    Gop = nullptr;

  // The first launch finds the volumes as the platform left them: the bench
  // looks for the loader's volume only afterwards.
  EFI_HANDLE Volume = nullptr;
  const UINTN Rounds = BuildCount == 2 ? kPairedRounds : kRounds;
  for (UINTN Round = 1; Round <= Rounds; ++Round) {
    for (UINTN Turn = 0; Turn < BuildCount; ++Turn) {
      const BUILD &Build = Builds[BuildCount == 2 && Round % 2 == 1 ? 1 - Turn : Turn];
      Tag = Build.Tag;
      ClearCallRecords();
      Clock.Starts = 0;
      InstallCallHooks(SystemTable, Dxe, static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Gop), Build.Image->ImageBase,
                       Build.Image->ImageSize);
      const UINT64 Called = ReadTsc();
      Status = Build.Recovery->LaunchRecovery();
      const UINT64 Returned = ReadTsc();
      RemoveCallHooks();
      ReportLaunch(Round, Called, Returned, Status);
      if (Volume == nullptr) Volume = FindLoaderVolume();
      BareStart(Round, Volume);
    }
  }
  E2eLine("bench done");
  PowerOff(SystemTable);
}
