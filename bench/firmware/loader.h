// The one thing the bench loader does, shared by its small and large images.
#pragma once

#include "uefi/tables.h"

// Records one start of the loader in the launcher's BENCH_CLOCK_PROTOCOL.
EFI_STATUS StampLoaderStart(EFI_SYSTEM_TABLE *SystemTable, UINT64 Entered);
