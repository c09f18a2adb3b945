// Plays "EFI\Velnor\SystemRecovery\bootmgfw.efi", the vendor recovery loader.
#include "e2e/apps/test_loader.h"

extern "C" EFI_STATUS EFIAPI AppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return RunTestLoader("recovery-loader", u"\\RL-E2E\\recovery-loader.status", ImageHandle, SystemTable);
}
