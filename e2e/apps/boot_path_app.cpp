// Boots one load option through the driver's own boot sequence on real
// firmware. This app is linked from the driver's sources (all but its entry
// point); it sets up the driver's firmware references as the driver's entry
// does, starts the test platform (\E2ePlatform.efi: the driver's tokens and
// vendor protocols, and a Load File device when asked), and hands
// BootLoadOption a record whose device path comes from
// "\RL-E2E\boot-path.cfg" on its own volume, one key=value per line:
//   path=<hex>   the option's device path, End Entire node included
//   runs=<n>     starts on the same variable store the scenario wants
//                (default 1): after each but the last the app resets cold
//   connect-all=1  connect every controller before the boot, as a firmware
//                that does not boot fast would (this one connects only its
//                boot device)
// It counts its starts in a variable of its own and powers off at once past
// the last one, so an option that leads back to this app ends the run.
//
// Lines (each after "RL-E2E: "):
//   boot-path run <n>
//   boot-path connected all controllers         (with connect-all=1)
//   boot-path before HDDP <hex> attributes 0x<8 hex>|absent
//   boot-path ram disks before <n>              (Block I/O behind a RAM Disk node)
//   boot-path calling BootLoadOption
//   boot-path set-variable <name> attributes 0x<8 hex> size <n> -> 0x<status>
//                                               (every write the driver makes)
//   boot-path BootStatus 0x<16 hex>
//   boot-path volume <i> removable|fixed|no-block-io <device path hex>
//                                               (in the firmware's handle order)
//   boot-path after HDDP …, boot-path ram disks after <n>
//   boot-path load-file buffer <i> memory type <n>|not in map  (each buffer
//                                               the platform's Load File device filled)
//   boot-path done
#include "boot/boot_sequence.h"
#include "core/services.h"
#include "devpath/device_path.h"
#include "e2e/apps/firmware_report.h"
#include "e2e/apps/memory_map.h"
#include "e2e/apps/support.h"
#include "e2e/platform/load_file_device.h"
#include "loadopt/load_option.h"
#include "uefi/guids.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/protocols/simple_file_system.h"

namespace {
constexpr const CHAR16 *kPlatformFile = u"\\E2ePlatform.efi";
constexpr const CHAR16 *kConfigFile = u"\\RL-E2E\\boot-path.cfg";
constexpr const CHAR16 *kRunCounter = u"RL-E2E-BootPathRuns";
constexpr const CHAR16 *kDescription = u"RL-E2E boot path";
constexpr UINTN kMaxConfigSize = 4096;
constexpr UINTN kMaxPathSize = 1024;

[[noreturn]] VOID Fail(EFI_SYSTEM_TABLE *System, const CHAR8 *What, EFI_STATUS Status) {
  E2eStatusLine(What, Status);
  PowerOff(System);
}

VOID Line(const CHAR8 *Text) {
  E2eBegin();
  DebugPrint("boot-path ");
  DebugPrint(Text);
}

struct BootPathConfig {
  UINT8 Path[kMaxPathSize];
  UINTN PathSize;
  UINT32 Runs;
  BOOLEAN ConnectAll;
};

INTN HexValue(CHAR8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

BOOLEAN KeyIs(const CHAR8 *Text, UINTN Length, const CHAR8 *Key, UINTN *ValueAt) {
  UINTN i = 0;
  for (; Key[i] != 0; ++i)
    if (i >= Length || Text[i] != Key[i]) return FALSE;
  if (i >= Length || Text[i] != '=') return FALSE;
  *ValueAt = i + 1;
  return TRUE;
}

// FALSE when a line is wrong or no path is given: a scenario must not boot
// anything it did not ask for.
BOOLEAN ParseConfig(const CHAR8 *Data, UINTN Size, BootPathConfig *Config) {
  Config->PathSize = 0;
  Config->Runs = 1;
  Config->ConnectAll = FALSE;
  for (UINTN Start = 0; Start < Size;) {
    UINTN End = Start;
    while (End < Size && Data[End] != '\n') ++End;
    UINTN Length = End - Start;
    if (Length > 0 && Data[Start + Length - 1] == '\r') --Length;
    const CHAR8 *Text = Data + Start;
    UINTN At = 0;
    if (Length == 0 || Text[0] == '#') {
    } else if (KeyIs(Text, Length, "path", &At)) {
      UINTN Digits = Length - At;
      if (Digits == 0 || Digits % 2 != 0 || Digits / 2 > kMaxPathSize) return FALSE;
      for (UINTN i = 0; i < Digits; i += 2) {
        INTN High = HexValue(Text[At + i]);
        INTN Low = HexValue(Text[At + i + 1]);
        if (High < 0 || Low < 0) return FALSE;
        Config->Path[i / 2] = UINT8(High * 16 + Low);
      }
      Config->PathSize = Digits / 2;
    } else if (KeyIs(Text, Length, "runs", &At)) {
      if (At == Length) return FALSE;
      UINT32 Runs = 0;
      for (UINTN i = At; i < Length; ++i) {
        if (Text[i] < '0' || Text[i] > '9' || Runs > 1000) return FALSE;
        Runs = Runs * 10 + UINT32(Text[i] - '0');
      }
      if (Runs == 0) return FALSE;
      Config->Runs = Runs;
    } else if (KeyIs(Text, Length, "connect-all", &At)) {
      if (Length != At + 1 || (Text[At] != '0' && Text[At] != '1')) return FALSE;
      Config->ConnectAll = Text[At] == '1';
    } else {
      return FALSE;
    }
    Start = End + 1;
  }
  // The path is handed on as it stands, so it must end within its bytes.
  return Config->PathSize != 0 &&
         DevPathIsValid(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Config->Path), Config->PathSize);
}

BOOLEAN LoadConfig(EFI_HANDLE Device, BootPathConfig *Config) {
  EFI_FILE_PROTOCOL *Root = OpenVolumeRootOf(BootServices, Device);
  EFI_FILE_PROTOCOL *File = nullptr;
  if (Root == nullptr || EFI_ERROR(Root->Open(Root, &File, kConfigFile, EFI_FILE_MODE_READ, 0))) {
    if (Root != nullptr) Root->Close(Root);
    return FALSE;
  }
  Root->Close(Root);
  static CHAR8 Data[kMaxConfigSize + 1];
  UINTN Size = sizeof(Data);
  EFI_STATUS Status = File->Read(File, &Size, Data);
  File->Close(File);
  return !EFI_ERROR(Status) && Size <= kMaxConfigSize && ParseConfig(Data, Size, Config);
}

// This start's number, 1 on a fresh variable store.
UINT32 CountRun(EFI_SYSTEM_TABLE *System) {
  UINT32 Count = 0;
  UINTN Size = sizeof(Count);
  if (EFI_ERROR(System->RuntimeServices->GetVariable(kRunCounter, &E2E_VARIABLE_GUID, nullptr, &Size, &Count)) ||
      Size != sizeof(Count))
    Count = 0;
  ++Count;
  System->RuntimeServices->SetVariable(kRunCounter, &E2E_VARIABLE_GUID,
                                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Count),
                                       &Count);
  return Count;
}

// Every variable write of the driver passes through here on its way to the
// firmware, so a scenario sees what was written, and what was not.
EFI_RUNTIME_SERVICES RecordingRuntimeServices;
EFI_SET_VARIABLE FirmwareSetVariable;

EFI_STATUS EFIAPI RecordingSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                                       const VOID *Data) {
  EFI_STATUS Status = FirmwareSetVariable(Name, Guid, Attributes, Size, Data);
  Line("set-variable ");
  DebugPrintWide(Name);
  DebugPrint(" attributes 0x");
  UINT8 Big[4] = {UINT8(Attributes >> 24), UINT8(Attributes >> 16), UINT8(Attributes >> 8), UINT8(Attributes)};
  DebugPrintBytes(Big, sizeof(Big));
  DebugPrint(" size ");
  DebugPrintDecimal(Size);
  DebugPrint(" -> ");
  DebugPrintHex(Status);
  E2eEnd();
  return Status;
}

BOOLEAN HasNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 Type, UINT8 SubType) {
  UINTN Size = DevicePathSize(Path);
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  for (UINTN Offset = 0; Offset < Size;) {
    if (Bytes[Offset] == Type && Bytes[Offset + 1] == SubType) return TRUE;
    Offset += UINTN(Bytes[Offset + 2] | (Bytes[Offset + 3] << 8));
  }
  return FALSE;
}

const EFI_DEVICE_PATH_PROTOCOL *PathOf(EFI_HANDLE Handle) {
  VOID *Path = nullptr;
  if (EFI_ERROR(BootServices->HandleProtocol(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path))) return nullptr;
  return static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

// The volumes in the firmware's handle order, with the media kind the
// file-name short form orders them by.
VOID SurveyVolumes() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count,
                                                 &Handles)))
    return;
  for (UINTN i = 0; i < Count; ++i) {
    VOID *Interface = nullptr;
    const CHAR8 *Media = "no-block-io";
    if (!EFI_ERROR(BootServices->HandleProtocol(Handles[i], &EFI_BLOCK_IO_PROTOCOL_GUID, &Interface))) {
      const EFI_BLOCK_IO_MEDIA *Info = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface)->Media;
      Media = Info != nullptr && Info->RemovableMedia ? "removable" : "fixed";
    }
    Line("volume ");
    DebugPrintDecimal(i);
    DebugPrint(" ");
    DebugPrint(Media);
    DebugPrint(" ");
    const EFI_DEVICE_PATH_PROTOCOL *Path = PathOf(Handles[i]);
    UINTN Size = Path == nullptr ? 0 : DevicePathSize(Path);
    if (Size == 0)
      DebugPrint("none");
    else
      DebugPrintBytes(Path, Size);
    E2eEnd();
  }
  BootServices->FreePool(Handles);
}

VOID ReportRamDisks(const CHAR8 *When) {
  UINTN Count = 0, RamDisks = 0;
  EFI_HANDLE *Handles = nullptr;
  if (!EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &Count, &Handles))) {
    for (UINTN i = 0; i < Count; ++i) {
      const EFI_DEVICE_PATH_PROTOCOL *Path = PathOf(Handles[i]);
      if (Path != nullptr && HasNode(Path, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP)) ++RamDisks;
    }
    BootServices->FreePool(Handles);
  }
  Line("ram disks ");
  DebugPrint(When);
  DebugPrint(" ");
  DebugPrintDecimal(RamDisks);
  E2eEnd();
}

// What the memory the Load File device filled is now: the driver took it as
// reserved memory for the RAM disk and gives it back when it is done.
VOID ReportLoadFileBuffers(EFI_SYSTEM_TABLE *System) {
  UINT64 Addresses[LOAD_FILE_MAX_BUFFERS];
  UINTN Size = sizeof(Addresses);
  if (EFI_ERROR(System->RuntimeServices->GetVariable(LOAD_FILE_BUFFER_VARIABLE, &E2E_VARIABLE_GUID, nullptr, &Size,
                                                     Addresses)))
    return;
  for (UINTN i = 0; i < Size / sizeof(UINT64); ++i) {
    UINT32 Type = 0;
    Line("load-file buffer ");
    DebugPrintDecimal(i);
    DebugPrint(" memory type ");
    if (MemoryTypeAt(BootServices, Addresses[i], &Type))
      DebugPrintDecimal(Type);
    else
      DebugPrint("not in map");
    E2eEnd();
  }
}

VOID ConnectEverything() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) return;
  for (UINTN i = 0; i < Count; ++i) BootServices->ConnectController(Handles[i], nullptr, nullptr, TRUE);
  BootServices->FreePool(Handles);
  Line("connected all controllers");
  E2eEnd();
}

VOID StartPlatform(EFI_SYSTEM_TABLE *System, EFI_HANDLE Self) {
  EFI_HANDLE Platform = nullptr;
  EFI_STATUS Status = LoadImageFromOwnVolume(BootServices, Self, kPlatformFile, &Platform);
  if (EFI_ERROR(Status)) Fail(System, "platform LoadImage failed", Status);
  Status = BootServices->StartImage(Platform, nullptr, nullptr);
  if (EFI_ERROR(Status)) Fail(System, "platform StartImage failed", Status);
}
}  // namespace

extern "C" EFI_STATUS EFIAPI AppEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *System) {
  // What the driver's entry point sets up, so its boot path finds the same
  // references; the variable writes go through the recording table.
  ImageHandle = Image;
  SystemTable = System;
  BootServices = System->BootServices;
  RecordingRuntimeServices = *System->RuntimeServices;
  FirmwareSetVariable = RecordingRuntimeServices.SetVariable;
  RecordingRuntimeServices.SetVariable = RecordingSetVariable;
  RuntimeServices = &RecordingRuntimeServices;
  InitializeDriverServices();

  UINT32 Run = CountRun(System);
  Line("run ");
  DebugPrintDecimal(Run);
  E2eEnd();

  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status =
      BootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Self));
  if (EFI_ERROR(Status)) Fail(System, "boot-path LoadedImage lookup failed", Status);
  static BootPathConfig Config;
  if (!LoadConfig(Self->DeviceHandle, &Config)) Fail(System, "boot-path config error", EFI_INVALID_PARAMETER);
  if (Run > Config.Runs) {
    E2eLine("boot-path run limit reached");
    PowerOff(System);
  }

  StartPlatform(System, Image);
  if (Config.ConnectAll) ConnectEverything();
  ReportVariableWithAttributes(System, "boot-path before ", "HDDP", u"HDDP", &HDDP_VARIABLE_GUID);
  ReportRamDisks("before");

  BOOT_LOAD_OPTION Option;
  Status = InitializeLoadOption(&Option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                                kDescription, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Config.Path),
                                nullptr, 0, nullptr);
  if (EFI_ERROR(Status) || Option.FilePath == nullptr)
    Fail(System, "boot-path option path refused", EFI_ERROR(Status) ? Status : EFI_INVALID_PARAMETER);
  Line("calling BootLoadOption");
  E2eEnd();
  BootLoadOption(&Option);
  Line("BootStatus ");
  DebugPrintHex(Option.BootStatus);
  E2eEnd();

  // After the boot: the firmware connects only its boot device at start, and
  // the expansions connect the rest.
  SurveyVolumes();
  ReportVariableWithAttributes(System, "boot-path after ", "HDDP", u"HDDP", &HDDP_VARIABLE_GUID);
  ReportRamDisks("after");
  ReportLoadFileBuffers(System);
  Line("done");
  E2eEnd();
  if (Run < Config.Runs) System->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  PowerOff(System);
}
