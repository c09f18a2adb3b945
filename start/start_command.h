// What RecoveryStart.efi was asked to do, read from the load options its
// starter handed it.
#pragma once

#include "uefi/base.h"

enum START_COMMAND : UINT8 {
  START_COMMAND_LAUNCH,     // no arguments: start recovery
  START_COMMAND_INSTALL,    // "install"
  START_COMMAND_UNINSTALL,  // "uninstall"
  START_COMMAND_STATUS,     // "status": what is installed, nothing written
  START_COMMAND_INVALID,    // words it does not know
};

// LoadOptions as a shell passes them ("RecoveryStart.efi install", program
// name first) or as a boot option's optional data ("install"). Load options
// that are not printable UCS-2 text are a boot manager's own data, not
// arguments, and a lone word other than a command is the program's name: both
// mean a plain start. Words compare without regard to case. "--dry-run" after
// "install" or "uninstall" sets *DryRun (when given): everything is checked
// and what would be written is told, but nothing is.
START_COMMAND ParseStartCommand(const VOID *LoadOptions, UINT32 LoadOptionsSize, BOOLEAN *DryRun = nullptr);
