// The recovery launch on real firmware: loads and starts RecoveryLaunch.efi
// from this app's own volume, calls LaunchRecovery through the protocol and
// reports what it returned and what it left behind in the boot variables.
//
// Before the call it lists every volume the firmware offers, with its
// partition kind and which loader files it holds, so that a scenario where the
// driver chooses nothing can show that the files were there to be seen.
#include "e2e/apps/support.h"
#include "include/recovery_launch.h"
#include "uefi/guids.h"
#include "uefi/protocols/simple_file_system.h"

namespace {
constexpr const CHAR16 *kDriverFile = u"\\RecoveryLaunch.efi";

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
  SurveyVolumes(BootServices);

  ReportVariable(SystemTable, "BootOrder", u"BootOrder");
  ReportVariable(SystemTable, "BootCurrent before launch", u"BootCurrent");
  UINTN OrderSize = 0;
  VOID *OrderBefore = GetVariableAlloc(SystemTable, u"BootOrder", &EFI_GLOBAL_VARIABLE, &OrderSize, nullptr);

  EFI_HANDLE Driver = nullptr;
  EFI_STATUS Status = LoadImageFromOwnVolume(BootServices, ImageHandle, kDriverFile, &Driver);
  if (EFI_ERROR(Status)) Fail(SystemTable, "driver LoadImage failed", Status);
  Status = BootServices->StartImage(Driver, nullptr, nullptr);
  if (EFI_ERROR(Status)) Fail(SystemTable, "driver StartImage failed", Status);
  E2eLine("driver started");

  RECOVERY_LAUNCH_PROTOCOL *Launch = nullptr;
  Status = BootServices->LocateProtocol(&RECOVERY_LAUNCH_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&Launch));
  if (EFI_ERROR(Status)) Fail(SystemTable, "LocateProtocol failed", Status);
  E2eLine("calling LaunchRecovery");
  Status = Launch->LaunchRecovery();
  E2eStatusLine("LaunchRecovery returned", Status);

  ReportVariable(SystemTable, "BootCurrent after launch", u"BootCurrent");
  UINTN OrderAfterSize = 0;
  VOID *OrderAfter = GetVariableAlloc(SystemTable, u"BootOrder", &EFI_GLOBAL_VARIABLE, &OrderAfterSize, nullptr);
  E2eLine(SameBytes(OrderBefore, OrderSize, OrderAfter, OrderAfterSize) ? "BootOrder unchanged" : "BootOrder changed");

  E2eLine("launcher done");
  PowerOff(SystemTable);
}
