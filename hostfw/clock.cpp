/*
 * Simulated time: a stall is only added to a total, and the monotonic count moves only when it is
 * read.
 */
#include "hostfw/clock.h"

#include <string>

#include "hostfw/platform.h"

namespace hostfw {
namespace {

EFI_STATUS EFIAPI StallThunk(UINTN Microseconds) {
  return Serve("Stall", std::to_string(Microseconds), [&](Platform &p) {
    p.clock.StalledMicroseconds += Microseconds;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI GetNextMonotonicCountThunk(UINT64 *Count) {
  return Serve("GetNextMonotonicCount", "", [&](Platform &p) {
    // Refused before the increment, so a bad call uses up no value; the first good call returns 0.
    if (Count == nullptr) return EFI_INVALID_PARAMETER;
    *Count = p.clock.MonotonicCount++;
    return EFI_SUCCESS;
  });
}

}  // namespace

void InstallClockServices(EFI_BOOT_SERVICES &bs) {
  bs.Stall = StallThunk;
  bs.GetNextMonotonicCount = GetNextMonotonicCountThunk;
}

}  // namespace hostfw
