// "install", "uninstall" and "status": the variables of install_options.h,
// pointed at the files in \EFI\RecoveryLaunch\, with the outcome told on the
// console.
#pragma once

#include "start/start_command.h"
#include "uefi/tables.h"

EFI_STATUS RunInstallCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, START_COMMAND Command,
                             BOOLEAN DryRun);
