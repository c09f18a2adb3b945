// The recovery launch: find the volume that holds a recovery loader, then boot
// the vendor recovery loader and, when it returns, the Windows Boot Manager
// with " /RecoveryBCD".
#pragma once

#include "loadopt/load_option.h"
#include "uefi/status.h"

// The one function of RECOVERY_LAUNCH_PROTOCOL. Whatever a caller passes is
// ignored. Never returns EFI_SUCCESS. Refused at once, with nothing done:
// above TPL_APPLICATION (EFI_UNSUPPORTED), and while a launch runs
// (EFI_ALREADY_STARTED).
EFI_STATUS EFIAPI LaunchRecovery();

// TRUE when the first Hard Drive node of the handle's device path carries a
// GUID partition signature.
BOOLEAN IsGptPartitionHandle(EFI_HANDLE Handle);

// Gate, recovery loader boot, then the fallback on RecoveryVolumeHandle.
EFI_STATUS BootRecoveryLoader();

// The Windows Boot Manager with " /RecoveryBCD" on the given volume.
EFI_STATUS BootWindowsRecoveryFallback(EFI_HANDLE Handle);

// The volume chosen by the last successful search.
extern EFI_HANDLE RecoveryVolumeHandle;
// The two records of a launch, re-initialised by each request.
extern BOOT_LOAD_OPTION RecoveryLoaderOption;
extern BOOT_LOAD_OPTION WindowsRecoveryOption;
// TRUE from the start of a launch until it returns.
extern BOOLEAN RecoveryLaunchRunning;
// All four as a fresh load holds them. The records' copies are not freed:
// they belonged to the previous load.
VOID ResetRecoveryLaunchState();
