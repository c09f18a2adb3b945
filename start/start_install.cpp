/*
 * Carries out one install or uninstall request and reports the outcome on the console.
 * FindInstallPaths must succeed first, since both commands take their device paths from the shared
 * Paths through InstallPathsOf. The returned status is that of the step that decided the outcome.
 */
#include "start/start_install.h"

#include "include/recovery_launch.h"
#include "start/console.h"
#include "start/install_location.h"
#include "start/install_options.h"
#include "uefi/status.h"

namespace {
SHORT_FORM_PATHS Paths;
}

// Every Command other than START_COMMAND_UNINSTALL installs, so the caller must sort out launch
// and invalid requests beforehand.
EFI_STATUS RunInstallCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, START_COMMAND Command) {
  EFI_BOOT_SERVICES *Boot = SystemTable->BootServices;
  EFI_STATUS Status = FindInstallPaths(Boot, ImageHandle, &Paths);
  if (EFI_ERROR(Status)) {
    ConsolePrintStatus(SystemTable, u"No partition holds \\EFI\\RecoveryLaunch\\RecoveryLaunch.efi and RecoveryStart.efi",
                       Status);
    return Status;
  }
  INSTALL_SERVICES Services{Boot, SystemTable->RuntimeServices};
  if (Command == START_COMMAND_UNINSTALL) {
    // Left uninitialised, so Removed may be read only after UninstallRecoveryStart has succeeded.
    UNINSTALL_RESULT Result;
    Status = UninstallRecoveryStart(Services, InstallPathsOf(Paths), &Result);
    if (EFI_ERROR(Status))
      ConsolePrintStatus(SystemTable, u"RecoveryLaunch could not be uninstalled", Status);
    else
      ConsolePrint(SystemTable, Result.Removed != 0 ? u"RecoveryLaunch uninstalled.\r\n"
                                                    : u"RecoveryLaunch was not installed.\r\n");
    return Status;
  }

  // A driver built into the firmware image is dispatched at every start
  // already; a Driver#### would load a second copy.
  VOID *Resident = nullptr;
  // Only the lookup's status counts; the interface pointer is never used. Uninstalling has
  // returned by now and does not depend on it.
  BOOLEAN DriverResident =
      !EFI_ERROR(Boot->LocateProtocol(&RECOVERY_LAUNCH_PROTOCOL_GUID, nullptr, &Resident));
  INSTALL_RESULT Result;
  Status = InstallRecoveryStart(Services, InstallPathsOf(Paths), DriverResident, &Result);
  if (EFI_ERROR(Status))
    ConsolePrintStatus(SystemTable, u"RecoveryLaunch could not be installed", Status);
  else
    ConsolePrint(SystemTable, Result.Changed ? u"RecoveryLaunch installed: F11 at start-up opens System Recovery.\r\n"
                                             : u"RecoveryLaunch was already installed.\r\n");
  return Status;
}
