#pragma once

#include "uefi/tables.h"

// The image entry point the firmware's dispatcher calls once.
extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Returns every module's state to what a fresh load of the image holds, so
// that the entry point can run again as if the dispatcher had just loaded the
// driver. Nothing the state pointed at is released: it belonged to the
// previous load. Nothing in the image calls it, so the linker drops it there;
// the simulated platform calls it before each start of the driver.
VOID ResetModuleState();
