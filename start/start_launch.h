// A plain start of RecoveryStart.efi: find the driver's protocol, loading
// RecoveryLaunch.efi from this image's own folder when no driver is resident,
// and ask it for recovery.
#pragma once

#include "start/device_path_bytes.h"
#include "uefi/tables.h"

extern const CHAR16 DRIVER_FILE_NAME[];  // "RecoveryLaunch.efi"
constexpr UINTN RECOVERY_MESSAGE_SECONDS = 5;

// The device's path (End dropped), then this image's file path with its last
// name replaced by Name, then End Entire. EFI_UNSUPPORTED when the image's
// path holds no file name to replace (it came from a buffer or a firmware
// volume); EFI_BUFFER_TOO_SMALL when it does not fit.
EFI_STATUS BuildSiblingPath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const EFI_DEVICE_PATH_PROTOCOL *ImagePath,
                            const CHAR16 *Name, UINT8 *Out, UINTN Capacity, UINTN *Size);

// What LaunchRecovery returned, or why it could not be called. An error (no
// recovery environment, or both loaders missing, refused or returning) is
// told to the user in PlatformLang's language, who gets a key press or a few
// seconds to read it before the firmware takes over again.
EFI_STATUS RunRecoveryLaunch(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
