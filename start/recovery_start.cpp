// RecoveryStart.efi: started by the firmware's boot manager (F11, or the boot
// menu's "System Recovery"), from a shell, or from a stick. Without arguments
// it starts the recovery environment; "install" and "uninstall" add it to or
// remove it from this machine's boot variables, "status" tells what is there.
#include "core/services.h"
#include "start/console.h"
#include "start/start_command.h"
#include "start/start_install.h"
#include "start/start_launch.h"
#include "uefi/guids.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/status.h"

extern "C" EFI_STATUS EFIAPI RecoveryStartEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The shared pool and language helpers reach boot services through these.
  RecordFirmwareTables(ImageHandle, SystemTable);
  VOID *Loaded = nullptr;
  START_COMMAND Command = START_COMMAND_LAUNCH;
  BOOLEAN DryRun = FALSE;
  if (!EFI_ERROR(SystemTable->BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded))) {
    auto *Image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded);
    Command = ParseStartCommand(Image->LoadOptions, Image->LoadOptionsSize, &DryRun);
  }
  switch (Command) {
    case START_COMMAND_LAUNCH:
      return RunRecoveryLaunch(ImageHandle, SystemTable);
    case START_COMMAND_INSTALL:
    case START_COMMAND_UNINSTALL:
    case START_COMMAND_STATUS:
      return RunInstallCommand(ImageHandle, SystemTable, Command, DryRun);
    default:
      ConsolePrint(SystemTable, u"Usage: RecoveryStart.efi [install [--dry-run] | uninstall [--dry-run] | status]\r\n");
      return EFI_INVALID_PARAMETER;
  }
}
