// First contact with real firmware: loads RecoveryLaunch.efi from this app's
// own volume, starts it the way the driver dispatcher would, and checks that
// its protocol is there afterwards, installed on the driver's image handle.
#include "core/recovery_launch_guid.h"
#include "e2e/apps/support.h"
#include "uefi/protocols/loaded_image.h"

namespace {
constexpr const CHAR16 *kDriverFile = u"\\RecoveryLaunch.efi";

[[noreturn]] VOID Fail(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *What, EFI_STATUS Status) {
  E2eStatusLine(What, Status);
  PowerOff(SystemTable);
}
}  // namespace

extern "C" EFI_STATUS EFIAPI AppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  E2eLine("first-contact app started");

  EFI_HANDLE Driver = nullptr;
  EFI_STATUS Status = LoadImageFromOwnVolume(BootServices, ImageHandle, kDriverFile, &Driver);
  if (EFI_ERROR(Status)) Fail(SystemTable, "LoadImage failed", Status);
  E2eLine("driver loaded");

  EFI_LOADED_IMAGE_PROTOCOL *DriverImage = nullptr;
  Status = BootServices->HandleProtocol(Driver, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                        reinterpret_cast<VOID **>(&DriverImage));
  if (EFI_ERROR(Status)) Fail(SystemTable, "driver LoadedImage lookup failed", Status);
  // The firmware picks the memory type from the image's subsystem.
  if (DriverImage->ImageCodeType != EfiBootServicesCode)
    Fail(SystemTable, "driver not loaded as boot service driver, code type", DriverImage->ImageCodeType);
  E2eLine("driver loaded as boot service driver");

  Status = BootServices->StartImage(Driver, nullptr, nullptr);
  if (EFI_ERROR(Status)) Fail(SystemTable, "StartImage failed", Status);
  E2eLine("driver started");

  RECOVERY_LAUNCH_PROTOCOL *Located = nullptr;
  Status = BootServices->LocateProtocol(&RECOVERY_LAUNCH_GUID, nullptr, reinterpret_cast<VOID **>(&Located));
  if (EFI_ERROR(Status)) Fail(SystemTable, "LocateProtocol failed", Status);
  E2eLine("protocol found");

  RECOVERY_LAUNCH_PROTOCOL *OnDriver = nullptr;
  Status = BootServices->HandleProtocol(Driver, &RECOVERY_LAUNCH_GUID, reinterpret_cast<VOID **>(&OnDriver));
  if (EFI_ERROR(Status)) Fail(SystemTable, "protocol not on driver image handle", Status);
  if (OnDriver != Located || Located->LaunchRecovery == nullptr)
    Fail(SystemTable, "protocol interface mismatch", EFI_INVALID_PARAMETER);
  E2eLine("protocol on driver image handle");

  E2eLine("first-contact done");
  PowerOff(SystemTable);
}
