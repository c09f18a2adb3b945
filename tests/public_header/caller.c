/* A platform component calling RecoveryLaunch, built as C99 and as C++
 * against platform_base.h: finds the protocol by its GUID and calls it. The
 * stand-in LocateProtocol answers only for the GUID's exact bytes. */
#include "platform_base.h"
#include "include/recovery_launch.h"

static EFI_STATUS EFIAPI NotFound(VOID) { return EFI_NOT_FOUND; }

static RECOVERY_LAUNCH_PROTOCOL Protocol = {NotFound};

static EFI_STATUS EFIAPI Locate(EFI_GUID *Guid, VOID *Registration, VOID **Interface) {
  static const UINT8 Expected[16] = {0x59, 0x50, 0x41, 0x1C, 0x66, 0xB6, 0x24, 0x4A,
                                     0xA3, 0xB2, 0xA9, 0x0E, 0x09, 0xEA, 0x3A, 0x66};
  const UINT8 *Bytes = (const UINT8 *)Guid;
  UINTN i;
  (void)Registration;
  for (i = 0; i < 16; ++i)
    if (Bytes[i] != Expected[i]) return EFI_NOT_FOUND | 1;
  *Interface = &Protocol;
  return EFI_SUCCESS;
}

static EFI_STATUS StartRecovery(EFI_LOCATE_PROTOCOL LocateProtocol) {
  EFI_GUID RecoveryLaunchGuid = RECOVERY_LAUNCH_PROTOCOL_GUID;
  RECOVERY_LAUNCH_PROTOCOL *Launch = 0;
  EFI_STATUS Status = LocateProtocol(&RecoveryLaunchGuid, 0, (VOID **)&Launch);
  if (EFI_ERROR(Status)) return Status;
  return Launch->LaunchRecovery();
}

int main(void) { return StartRecovery(Locate) == EFI_NOT_FOUND && sizeof(RECOVERY_LAUNCH_PROTOCOL) == 8 ? 0 : 1; }
