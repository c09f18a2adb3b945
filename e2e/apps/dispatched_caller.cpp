// The caller of a driver that the firmware's own dispatcher started from a
// firmware volume: it loads no driver of its own. It checks that the protocol
// was already installed when it started, names where the image carrying it
// came from (its loaded image's file path and device), optionally starts the
// test platform (the prompt's dialog lives there), then calls LaunchRecovery.
#include "core/recovery_launch_guid.h"
#include "e2e/apps/firmware_report.h"
#include "e2e/apps/support.h"
#include "uefi/guids.h"
#include "uefi/protocols/loaded_image.h"

namespace {
constexpr const CHAR16 *kPlatformFile = u"\\E2ePlatform.efi";

[[noreturn]] VOID Fail(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *What, EFI_STATUS Status) {
  E2eStatusLine(What, Status);
  PowerOff(SystemTable);
}

const UINT8 *NodeAfter(const UINT8 *Node) { return Node + UINTN(Node[2] | (Node[3] << 8)); }

// "<Label> fv-file <GUID>" when the path is one firmware-file node, else
// "<Label> other".
VOID ReportFilePath(const CHAR8 *Label, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Node = reinterpret_cast<const UINT8 *>(Path);
  E2eBegin();
  DebugPrint(Label);
  if (Node != nullptr && Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_PIWG_FW_FILE_DP &&
      (Node[2] | (Node[3] << 8)) == 20 && NodeAfter(Node)[0] == END_DEVICE_PATH_TYPE) {
    DebugPrint(" fv-file ");
    DebugPrintGuid(reinterpret_cast<const EFI_GUID *>(Node + 4));
  } else {
    DebugPrint(" other");
  }
  E2eEnd();
}

// "<Label> fv-volume" when the device's path ends in a firmware-volume node.
VOID ReportDevice(EFI_BOOT_SERVICES *BootServices, const CHAR8 *Label, EFI_HANDLE Device) {
  VOID *Path = nullptr;
  const UINT8 *Last = nullptr;
  if (Device != nullptr && !EFI_ERROR(BootServices->HandleProtocol(Device, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path))) {
    UINTN Size = DevicePathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
    const UINT8 *Bytes = static_cast<const UINT8 *>(Path);
    for (const UINT8 *Node = Bytes; Size != 0 && Node < Bytes + Size && Node[0] != END_DEVICE_PATH_TYPE;
         Node = NodeAfter(Node))
      Last = Node;
  }
  E2eBegin();
  DebugPrint(Label);
  DebugPrint(Last != nullptr && Last[0] == MEDIA_DEVICE_PATH && Last[1] == MEDIA_PIWG_FW_VOL_DP ? " fv-volume"
                                                                                                 : " other");
  E2eEnd();
}
}  // namespace

extern "C" EFI_STATUS EFIAPI AppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  E2eLine("caller started");
  ReportVariableWithAttributes(SystemTable, "", "SecureBoot", u"SecureBoot", &EFI_GLOBAL_VARIABLE);

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      BootServices->LocateHandleBuffer(ByProtocol, &RECOVERY_LAUNCH_GUID, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) Fail(SystemTable, "protocol not installed at start", Status);
  E2eBegin();
  DebugPrint("protocol installed at start on ");
  DebugPrintDecimal(Count);
  DebugPrint(Count == 1 ? " handle" : " handles");
  E2eEnd();

  EFI_LOADED_IMAGE_PROTOCOL *Driver = nullptr;
  Status = BootServices->HandleProtocol(Handles[0], &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Driver));
  if (EFI_ERROR(Status)) Fail(SystemTable, "protocol handle is no loaded image", Status);
  ReportFilePath("driver image file", Driver->FilePath);
  ReportDevice(BootServices, "driver image device", Driver->DeviceHandle);
  E2eLine(Driver->ImageCodeType == EfiBootServicesCode ? "driver code type boot services" : "driver code type other");
  BootServices->FreePool(Handles);

  EFI_HANDLE Platform = nullptr;
  if (!EFI_ERROR(LoadImageFromOwnVolume(BootServices, ImageHandle, kPlatformFile, &Platform))) {
    Status = BootServices->StartImage(Platform, nullptr, nullptr);
    if (EFI_ERROR(Status)) Fail(SystemTable, "platform StartImage failed", Status);
    E2eLine("caller started the test platform");
  }

  RECOVERY_LAUNCH_PROTOCOL *Recovery = nullptr;
  Status = BootServices->LocateProtocol(&RECOVERY_LAUNCH_GUID, nullptr, reinterpret_cast<VOID **>(&Recovery));
  if (EFI_ERROR(Status)) Fail(SystemTable, "LocateProtocol failed", Status);
  E2eLine("calling LaunchRecovery");
  Status = Recovery->LaunchRecovery();
  E2eStatusLine("LaunchRecovery returned", Status);
  E2eLine("caller done");
  PowerOff(SystemTable);
}
