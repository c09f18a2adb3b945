#include "start/start_install.h"

#include "core/recovery_launch_guid.h"
#include "start/console.h"
#include "start/install_location.h"
#include "start/install_messages.h"
#include "start/install_options.h"
#include "uefi/guids.h"
#include "uefi/status.h"

namespace {
SHORT_FORM_PATHS Paths;
INSTALL_RESULT Result;
INSTALL_STATE State;
}  // namespace

EFI_STATUS RunInstallCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, START_COMMAND Command,
                             BOOLEAN DryRun) {
  EFI_BOOT_SERVICES *Boot = SystemTable->BootServices;
  INSTALL_SERVICES Services{Boot, SystemTable->RuntimeServices};
  // A driver built into the firmware image is dispatched at every start
  // already; a Driver#### would load a second copy.
  VOID *Resident = nullptr;
  BOOLEAN DriverResident = !EFI_ERROR(Boot->LocateProtocol(&RECOVERY_LAUNCH_GUID, nullptr, &Resident));
  // Uninstall and status go by the install record and need the files only
  // to recognise an install without one.
  BOOLEAN HaveFiles = !EFI_ERROR(FindInstallPaths(Boot, ImageHandle, &Paths));
  INSTALL_PATHS Found = InstallPathsOf(Paths);
  if (Command == START_COMMAND_STATUS) {
    EFI_STATUS Status = ReadInstallState(Services, HaveFiles ? &Found : nullptr, &State);
    ReportInstallState(SystemTable, Status, State, DriverResident);
    return Status;
  }
  if (Command == START_COMMAND_UNINSTALL) {
    EFI_STATUS Status = UninstallRecoveryStart(Services, HaveFiles ? &Found : nullptr, DryRun, &Result);
    ReportInstallOutcome(SystemTable, Command, DryRun, Status, Result);
    return Status;
  }
  if (!HaveFiles) {
    ConsolePrint(SystemTable, u"RecoveryLaunch not installed: no partition of a fixed disk holds "
                              u"\\EFI\\RecoveryLaunch\\RecoveryLaunch.efi and RecoveryStart.efi. Nothing was written.\r\n");
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = InstallRecoveryStart(Services, Found, DriverResident, DryRun, &Result);
  ReportInstallOutcome(SystemTable, Command, DryRun, Status, Result);
  return Status;
}
