// What "install", "uninstall" and "status" tell the user: every refusal in
// words, and the variables written or removed, by name.
#pragma once

#include "start/install_options.h"
#include "start/start_command.h"
#include "uefi/tables.h"

VOID ReportInstallOutcome(EFI_SYSTEM_TABLE *SystemTable, START_COMMAND Command, BOOLEAN DryRun, EFI_STATUS Status,
                          const INSTALL_RESULT &Result);
VOID ReportInstallState(EFI_SYSTEM_TABLE *SystemTable, EFI_STATUS Status, const INSTALL_STATE &State,
                        BOOLEAN DriverResident);
