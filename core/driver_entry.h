#pragma once

#include "uefi/tables.h"

// The image entry point the firmware's dispatcher calls once.
extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
