// Stalls and the monotonic count: boot services that only move the
// platform's own state. (The watchdog belongs to the image services.)
#pragma once

#include "uefi/tables.h"

namespace hostfw {

struct Clock {
  UINT64 StalledMicroseconds = 0;
  UINT64 MonotonicCount = 0;
};

void InstallClockServices(EFI_BOOT_SERVICES &bs);

}  // namespace hostfw
