// Plays "EFI\Microsoft\Boot\bootmgfw.efi", the Windows Boot Manager.
#include "e2e/apps/test_loader.h"

extern "C" EFI_STATUS EFIAPI AppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return RunTestLoader("boot-manager", u"\\RL-E2E\\boot-manager.status", ImageHandle, SystemTable);
}
