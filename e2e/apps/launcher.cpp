// The recovery launch on real firmware: starts the test platform and then
// RecoveryLaunch.efi from this app's own volume, calls LaunchRecovery through
// the protocol and reports what it returned and what it left behind in the
// variables.
//
// It counts its starts in a variable of its own ("launch <n>"), so that a
// scenario sees a platform reset between two launches; past kMaxLaunches it
// powers off at once, so a driver that resets on every start cannot keep the
// machine going round.
//
// Before the call it lists every volume the firmware offers, with its
// partition kind and which loader files it holds, so that a scenario where the
// driver chooses nothing can show that the files were there to be seen.
//
// When the test platform asks for several launches in one start, each call is
// followed by what it cost the variable store (every non-volatile write made
// during it, with its name, and the time spent in them) and the Boot####
// variables it left, each with a digest of its bytes.
#include "core/recovery_launch_guid.h"
#include "core/vendor_guids.h"
#include "e2e/apps/firmware_report.h"
#include "e2e/apps/support.h"
#include "uefi/guids.h"
#include "uefi/protocols/simple_file_system.h"

namespace {
constexpr const CHAR16 *kDriverFile = u"\\RecoveryLaunch.efi";
constexpr const CHAR16 *kPlatformFile = u"\\E2ePlatform.efi";
constexpr const CHAR16 *kLaunchCounter = u"RL-E2E-Launches";
constexpr UINT32 kMaxLaunches = 2;

struct LoaderFile {
  const CHAR8 *Role;
  const CHAR16 *Path;
};
constexpr LoaderFile kLoaderFiles[] = {
    {"boot-manager", u"EFI\\Microsoft\\Boot\\bootmgfw.efi"},
    {"recovery-loader", u"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi"},
};

[[noreturn]] VOID Fail(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *What, EFI_STATUS Status) {
  E2eStatusLine(What, Status);
  PowerOff(SystemTable);
}

// The first Hard Drive node of the path, or NULL.
const UINT8 *FindHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = DevicePathSize(Path);
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  for (UINTN Offset = 0; Offset < Size;) {
    const UINT8 *Node = Bytes + Offset;
    UINTN Length = UINTN(Node[2] | (Node[3] << 8));
    if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_HARDDRIVE_DP && Length >= HARDDRIVE_NODE_LENGTH) return Node;
    Offset += Length;
  }
  return nullptr;
}

// "volume <gpt|mbr> partition <n> holds <roles>" or "volume whole-device
// holds …", one line per simple file system in the firmware's handle order.
VOID SurveyVolumes(EFI_BOOT_SERVICES *BootServices) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count,
                                                 &Handles))) {
    E2eLine("no volumes");
    return;
  }
  for (UINTN i = 0; i < Count; ++i) {
    E2eBegin();
    DebugPrint("volume ");
    VOID *Path = nullptr;
    const UINT8 *HardDrive = nullptr;
    if (!EFI_ERROR(BootServices->HandleProtocol(Handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path)))
      HardDrive = FindHardDriveNode(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
    if (HardDrive == nullptr) {
      DebugPrint("whole-device");
    } else {
      UINT8 SignatureType = HardDrive[HARDDRIVE_SIGNATURE_TYPE_OFFSET];
      DebugPrint(SignatureType == SIGNATURE_TYPE_GUID ? "gpt" : SignatureType == SIGNATURE_TYPE_MBR ? "mbr" : "other");
      DebugPrint(" partition ");
      const UINT8 *Number = HardDrive + HARDDRIVE_PARTITION_NUMBER_OFFSET;
      DebugPrintDecimal(UINT32(Number[0] | (Number[1] << 8) | (Number[2] << 16) | (UINT32(Number[3]) << 24)));
    }
    DebugPrint(" holds");
    BOOLEAN Any = FALSE;
    EFI_FILE_PROTOCOL *Root = OpenVolumeRootOf(BootServices, Handles[i]);
    for (const LoaderFile &File : kLoaderFiles) {
      EFI_FILE_PROTOCOL *Opened = nullptr;
      if (Root != nullptr && !EFI_ERROR(Root->Open(Root, &Opened, File.Path, EFI_FILE_MODE_READ, 0))) {
        Opened->Close(Opened);
        DebugPrint(" ");
        DebugPrint(File.Role);
        Any = TRUE;
      }
    }
    if (Root != nullptr) Root->Close(Root);
    if (!Any) DebugPrint(" nothing");
    E2eEnd();
  }
  BootServices->FreePool(Handles);
}

// "<Label> <hex bytes>" or "<Label> absent" for a global variable.
VOID ReportVariable(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Label, const CHAR16 *Name) {
  UINTN Size = 0;
  VOID *Value = GetVariableAlloc(SystemTable, Name, &EFI_GLOBAL_VARIABLE, &Size, nullptr);
  E2eBegin();
  DebugPrint(Label);
  if (Value == nullptr) {
    DebugPrint(" absent");
  } else {
    DebugPrint(" ");
    DebugPrintBytes(Value, Size);
    SystemTable->BootServices->FreePool(Value);
  }
  E2eEnd();
}

// This start's number, 1 on a fresh variable store.
UINT32 CountLaunch(EFI_SYSTEM_TABLE *SystemTable) {
  UINT32 Count = 0;
  UINTN Size = sizeof(Count);
  if (EFI_ERROR(SystemTable->RuntimeServices->GetVariable(kLaunchCounter, &E2E_VARIABLE_GUID, nullptr, &Size,
                                                          &Count)) ||
      Size != sizeof(Count))
    Count = 0;
  ++Count;
  SystemTable->RuntimeServices->SetVariable(kLaunchCounter, &E2E_VARIABLE_GUID,
                                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                            sizeof(Count), &Count);
  return Count;
}

VOID StartDriverFile(EFI_SYSTEM_TABLE *SystemTable, EFI_HANDLE ImageHandle, const CHAR16 *File,
                     const CHAR8 *LoadFailed, const CHAR8 *StartFailed) {
  EFI_HANDLE Driver = nullptr;
  EFI_STATUS Status = LoadImageFromOwnVolume(SystemTable->BootServices, ImageHandle, File, &Driver);
  if (EFI_ERROR(Status)) Fail(SystemTable, LoadFailed, Status);
  Status = SystemTable->BootServices->StartImage(Driver, nullptr, nullptr);
  if (EFI_ERROR(Status)) Fail(SystemTable, StartFailed, Status);
}

// What the driver's measures read or leave behind, before and after a launch.
VOID ReportMeasureState(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *When) {
  ReportVariableWithAttributes(SystemTable, When, " F11ColdReset", u"F11ColdReset", &VENDOR_VARIABLE_GUID);
  ReportVariableWithAttributes(SystemTable, When, " MemoryTypeInformation", u"MemoryTypeInformation",
                               &MEMORY_TYPE_INFORMATION_GUID);
}

// ---- several launches in one start ----------------------------------------

constexpr UINT32 kMaxLaunchesPerStart = 8;
constexpr UINTN kCalibrationMicroseconds = 20000;

EFI_SYSTEM_TABLE *LauncherSystemTable;
EFI_SET_VARIABLE FirmwareSetVariable;
UINT32 NvWrites;
UINT64 NvWriteTicks;

// Passes every write on; counts and names the non-volatile ones (a delete,
// attributes 0, is counted when the variable it removes is non-volatile).
EFI_STATUS EFIAPI CountingSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                                      const VOID *Data) {
  BOOLEAN NonVolatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  if (Attributes == 0 || Size == 0) {
    UINT32 Stored = 0;
    UINTN Probe = 0;
    UINT8 Byte = 0;
    LauncherSystemTable->RuntimeServices->GetVariable(Name, Guid, &Stored, &Probe, &Byte);
    NonVolatile = (Stored & EFI_VARIABLE_NON_VOLATILE) != 0;
  }
  const UINT64 Start = __builtin_ia32_rdtsc();
  const EFI_STATUS Status = FirmwareSetVariable(Name, Guid, Attributes, Size, Data);
  if (NonVolatile) {
    NvWriteTicks += __builtin_ia32_rdtsc() - Start;
    ++NvWrites;
    E2eBegin();
    DebugPrint("nv write ");
    DebugPrintWide(Name);
    E2eEnd();
  }
  return Status;
}

UINT32 LaunchesPerStart(EFI_SYSTEM_TABLE *SystemTable) {
  UINT32 Count = 0;
  UINTN Size = sizeof(Count);
  if (EFI_ERROR(SystemTable->RuntimeServices->GetVariable(E2E_LAUNCHES_PER_START_NAME, &E2E_VARIABLE_GUID, nullptr,
                                                          &Size, &Count)) ||
      Size != sizeof(Count) || Count == 0)
    return 1;
  return Count < kMaxLaunchesPerStart ? Count : kMaxLaunchesPerStart;
}

// FNV-1a: enough to tell a variable's bytes from other bytes in a log line.
UINT32 Digest(const VOID *Bytes, UINTN Size) {
  UINT32 Hash = 2166136261u;
  for (UINTN i = 0; i < Size; ++i) Hash = (Hash ^ static_cast<const UINT8 *>(Bytes)[i]) * 16777619u;
  return Hash;
}

VOID PrintHex32(UINT32 Value) {
  constexpr CHAR8 Digits[] = "0123456789abcdef";
  CHAR8 Text[9];
  for (int i = 0; i < 8; ++i) Text[i] = Digits[(Value >> (28 - 4 * i)) & 0xF];
  Text[8] = 0;
  DebugPrint(Text);
}

BOOLEAN IsBootOptionName(const CHAR16 *Name) {
  if (Name[0] != u'B' || Name[1] != u'o' || Name[2] != u'o' || Name[3] != u't') return FALSE;
  for (int i = 4; i < 8; ++i)
    if (!((Name[i] >= u'0' && Name[i] <= u'9') || (Name[i] >= u'A' && Name[i] <= u'F'))) return FALSE;
  return Name[8] == 0;
}

// "boot options after launch call <n> Boot0000=<digest> ..." in the store's order.
VOID ReportBootOptions(EFI_SYSTEM_TABLE *SystemTable, UINT32 Call) {
  E2eBegin();
  DebugPrint("boot options after launch call ");
  DebugPrintDecimal(Call);
  // Room for the long names a scenario's platform stores; a walk that ends
  // before the store does says so, so no option goes unseen unnoticed.
  static CHAR16 Name[4096];
  Name[0] = 0;
  EFI_GUID Guid = {};
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Walked = 0; Walked < 4096; ++Walked) {
    UINTN Size = sizeof(Name) - sizeof(CHAR16);
    Status = SystemTable->RuntimeServices->GetNextVariableName(&Size, Name, &Guid);
    if (EFI_ERROR(Status)) break;
    if (!GuidEquals(Guid, EFI_GLOBAL_VARIABLE) || !IsBootOptionName(Name)) continue;
    UINTN ValueSize = 0;
    VOID *Value = GetVariableAlloc(SystemTable, Name, &EFI_GLOBAL_VARIABLE, &ValueSize, nullptr);
    DebugPrint(" ");
    DebugPrintWide(Name);
    DebugPrint("=");
    if (Value == nullptr) {
      DebugPrint("unreadable");
    } else {
      PrintHex32(Digest(Value, ValueSize));
      SystemTable->BootServices->FreePool(Value);
    }
  }
  if (Status != EFI_NOT_FOUND) DebugPrint(" walk-unfinished");
  E2eEnd();
}

UINT64 TscHz(EFI_BOOT_SERVICES *BootServices) {
  const UINT64 Start = __builtin_ia32_rdtsc();
  BootServices->Stall(kCalibrationMicroseconds);
  return (__builtin_ia32_rdtsc() - Start) * (1000000 / kCalibrationMicroseconds);
}

// Several calls, each with what it cost the store; call 0 is the state
// before the first.
VOID LaunchRepeatedly(EFI_SYSTEM_TABLE *SystemTable, RECOVERY_LAUNCH_PROTOCOL *Recovery, UINT32 Launches) {
  LauncherSystemTable = SystemTable;
  ReportBootOptions(SystemTable, 0);
  E2eBegin();
  DebugPrint("tsc hz ");
  DebugPrintDecimal(TscHz(SystemTable->BootServices));
  E2eEnd();
  for (UINT32 Call = 1; Call <= Launches; ++Call) {
    E2eBegin();
    DebugPrint("launch call ");
    DebugPrintDecimal(Call);
    E2eEnd();
    NvWrites = 0;
    NvWriteTicks = 0;
    FirmwareSetVariable = SystemTable->RuntimeServices->SetVariable;
    SystemTable->RuntimeServices->SetVariable = CountingSetVariable;
    const UINT64 Start = __builtin_ia32_rdtsc();
    const EFI_STATUS Status = Recovery->LaunchRecovery();
    const UINT64 Ticks = __builtin_ia32_rdtsc() - Start;
    SystemTable->RuntimeServices->SetVariable = FirmwareSetVariable;
    E2eStatusLine("LaunchRecovery returned", Status);
    E2eBegin();
    DebugPrint("launch call ");
    DebugPrintDecimal(Call);
    DebugPrint(" nv writes ");
    DebugPrintDecimal(NvWrites);
    DebugPrint(" nv write ticks ");
    DebugPrintDecimal(NvWriteTicks);
    DebugPrint(" ticks ");
    DebugPrintDecimal(Ticks);
    E2eEnd();
    ReportBootOptions(SystemTable, Call);
  }
}

BOOLEAN SameBytes(const VOID *A, UINTN SizeA, const VOID *B, UINTN SizeB) {
  if ((A == nullptr) != (B == nullptr) || SizeA != SizeB) return FALSE;
  for (UINTN i = 0; i < SizeA; ++i)
    if (static_cast<const UINT8 *>(A)[i] != static_cast<const UINT8 *>(B)[i]) return FALSE;
  return TRUE;
}
}  // namespace

extern "C" EFI_STATUS EFIAPI AppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  E2eLine("launcher started");
  UINT32 Launch = CountLaunch(SystemTable);
  E2eBegin();
  DebugPrint("launch ");
  DebugPrintDecimal(Launch);
  E2eEnd();
  if (Launch > kMaxLaunches) {
    E2eLine("launch limit reached");
    PowerOff(SystemTable);
  }
  SurveyVolumes(BootServices);

  ReportVariable(SystemTable, "BootCurrent before launch", u"BootCurrent");

  // The platform comes first: the driver may read its tokens at any time.
  // It may also put the firmware's options in another order.
  StartDriverFile(SystemTable, ImageHandle, kPlatformFile, "platform LoadImage failed", "platform StartImage failed");
  ReportVariable(SystemTable, "BootOrder", u"BootOrder");
  UINTN OrderSize = 0;
  VOID *OrderBefore = GetVariableAlloc(SystemTable, u"BootOrder", &EFI_GLOBAL_VARIABLE, &OrderSize, nullptr);
  StartDriverFile(SystemTable, ImageHandle, kDriverFile, "driver LoadImage failed", "driver StartImage failed");
  E2eLine("driver started");

  RECOVERY_LAUNCH_PROTOCOL *Recovery = nullptr;
  EFI_STATUS Status =
      BootServices->LocateProtocol(&RECOVERY_LAUNCH_GUID, nullptr, reinterpret_cast<VOID **>(&Recovery));
  if (EFI_ERROR(Status)) Fail(SystemTable, "LocateProtocol failed", Status);
  ReportBootMode(SystemTable, "");
  ReportMemoryTypeHob(SystemTable, "");
  ReportMemoryTypeTable(SystemTable, "");
  ReportVariableWithAttributes(SystemTable, "", "SecureBoot", u"SecureBoot", &EFI_GLOBAL_VARIABLE);
  ReportVariableWithAttributes(SystemTable, "", "PlatformLang", u"PlatformLang", &EFI_GLOBAL_VARIABLE);
  ReportMeasureState(SystemTable, "before launch");
  const UINT32 Launches = LaunchesPerStart(SystemTable);
  if (Launches > 1) {
    E2eLine("calling LaunchRecovery");
    LaunchRepeatedly(SystemTable, Recovery, Launches);
  } else {
    // The Boot#### set around the one call, as several launches report it.
    ReportBootOptions(SystemTable, 0);
    E2eLine("calling LaunchRecovery");
    Status = Recovery->LaunchRecovery();
    E2eStatusLine("LaunchRecovery returned", Status);
    ReportBootOptions(SystemTable, 1);
  }
  ReportMeasureState(SystemTable, "after launch");

  ReportVariable(SystemTable, "BootCurrent after launch", u"BootCurrent");
  UINTN OrderAfterSize = 0;
  VOID *OrderAfter = GetVariableAlloc(SystemTable, u"BootOrder", &EFI_GLOBAL_VARIABLE, &OrderAfterSize, nullptr);
  E2eLine(SameBytes(OrderBefore, OrderSize, OrderAfter, OrderAfterSize) ? "BootOrder unchanged" : "BootOrder changed");

  E2eLine("launcher done");
  PowerOff(SystemTable);
}
