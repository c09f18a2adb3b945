// RECOVERY_LAUNCH_PROTOCOL: the service platform components call to start the
// operating system's recovery environment. Installed on the RecoveryLaunch
// driver's image handle; find it with LocateProtocol.
//
//   RECOVERY_LAUNCH_PROTOCOL *Launch = NULL;
//   if (!EFI_ERROR(BootServices->LocateProtocol(&RECOVERY_LAUNCH_PROTOCOL_GUID, NULL, (VOID **)&Launch)))
//     Status = Launch->LaunchRecovery();
//
// LaunchRecovery returns only when no recovery volume was found
// (EFI_NOT_FOUND) or when neither loader could be started or a started one
// returned (an error status); it never returns EFI_SUCCESS. It may also reset
// the platform and not return at all. Call it at TPL_APPLICATION and not
// while a launch runs: above TPL_APPLICATION it answers EFI_UNSUPPORTED, and
// from inside a running launch (an image it started, a service it called)
// EFI_ALREADY_STARTED, in both cases at once and with nothing changed.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

constexpr EFI_GUID RECOVERY_LAUNCH_PROTOCOL_GUID = MakeGuid("1C415059-B666-4A24-A3B2-A90E09EA3A66");

// Takes no arguments. Callers that follow the usual protocol convention and pass
// the interface pointer may keep doing so: under the Microsoft x64 calling
// convention the callee ignores argument registers it does not read.
typedef EFI_STATUS(EFIAPI *RECOVERY_LAUNCH_RECOVERY)(VOID);

struct RECOVERY_LAUNCH_PROTOCOL {
  RECOVERY_LAUNCH_RECOVERY LaunchRecovery;
};
static_assert(offsetof(RECOVERY_LAUNCH_PROTOCOL, LaunchRecovery) == 0);
static_assert(sizeof(RECOVERY_LAUNCH_PROTOCOL) == 8);
