// Module-wide state of the test platform: what the scenario asked for and the
// firmware tables, set once by the entry point before anything is installed.
#pragma once

#include "e2e/platform/config.h"

extern PlatformConfig Config;
extern EFI_SYSTEM_TABLE *Firmware;
