// RECOVERY_LAUNCH_PROTOCOL: the service platform components call to start the
// operating system's recovery environment. Installed on the RecoveryLaunch
// driver's image handle; find it with LocateProtocol.
//
// C99 or C++. Include it after your own UEFI base header: it uses the
// standard names EFI_GUID, EFI_STATUS, VOID and EFIAPI and defines none of
// them. RECOVERY_LAUNCH_PROTOCOL_GUID is the GUID's initializer, as the UEFI
// specification gives protocol GUIDs:
//
//   EFI_GUID RecoveryLaunchGuid = RECOVERY_LAUNCH_PROTOCOL_GUID;
//   RECOVERY_LAUNCH_PROTOCOL *Launch = NULL;
//   if (!EFI_ERROR(BootServices->LocateProtocol(&RecoveryLaunchGuid, NULL, (VOID **)&Launch)))
//     Status = Launch->LaunchRecovery();
//
// LaunchRecovery returns only when no recovery volume was found
// (EFI_NOT_FOUND) or when neither loader could be started or a started one
// returned (an error status); it never returns EFI_SUCCESS. It may also reset
// the platform and not return at all. Call it at TPL_APPLICATION and not
// while a launch runs: above TPL_APPLICATION it answers EFI_UNSUPPORTED, and
// from inside a running launch (an image it started, a service it called)
// EFI_ALREADY_STARTED, in both cases at once and with nothing changed.
#ifndef RECOVERY_LAUNCH_H_
#define RECOVERY_LAUNCH_H_

// 1C415059-B666-4A24-A3B2-A90E09EA3A66
#define RECOVERY_LAUNCH_PROTOCOL_GUID \
  { 0x1C415059, 0xB666, 0x4A24, { 0xA3, 0xB2, 0xA9, 0x0E, 0x09, 0xEA, 0x3A, 0x66 } }

// Takes no arguments. Callers that follow the usual protocol convention and pass
// the interface pointer may keep doing so: under the Microsoft x64 calling
// convention the callee ignores argument registers it does not read.
typedef EFI_STATUS(EFIAPI *RECOVERY_LAUNCH_RECOVERY)(VOID);

typedef struct RECOVERY_LAUNCH_PROTOCOL RECOVERY_LAUNCH_PROTOCOL;
struct RECOVERY_LAUNCH_PROTOCOL {
  RECOVERY_LAUNCH_RECOVERY LaunchRecovery;
};

#endif
