// RecoveryHotKey: a DRIVER file beside the recovery driver and the caller in
// the firmware image. Its dependency expression has the dispatcher start it
// once variables can be written, which is before the boot manager reads its
// hot keys; it registers F11 and stays resident doing nothing.
#include "hotkey/image_files.h"
#include "hotkey/key_binding.h"
#include "uefi/guids.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/status.h"

extern "C" EFI_STATUS EFIAPI RecoveryHotKeyEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Boot = SystemTable->BootServices;
  VOID *Loaded = nullptr;
  EFI_STATUS Status = Boot->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded);
  if (EFI_ERROR(Status)) return Status;
  // The caller is in the volume this file came from: embed-driver puts the
  // files side by side, so the volume's own path is the one to name.
  VOID *VolumePath = nullptr;
  Status = Boot->HandleProtocol(static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->DeviceHandle,
                                &EFI_DEVICE_PATH_PROTOCOL_GUID, &VolumePath);
  if (EFI_ERROR(Status)) return Status;
  HOTKEY_RESULT Result;
  return RegisterRecoveryHotKey({Boot, SystemTable->RuntimeServices},
                                static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(VolumePath), RECOVERY_START_FILE_GUID,
                                &Result);
}
