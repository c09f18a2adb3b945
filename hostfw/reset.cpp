/*
 * Turns a call to ResetSystem into a log entry and a C++ exception. Everything the test needs
 * later is stored before the throw, since nothing after it runs.
 */
#include "hostfw/reset.h"

#include <string>

#include "hostfw/platform.h"

namespace hostfw {
namespace {

const char *ResetName(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold:
      return "Cold";
    case EfiResetWarm:
      return "Warm";
    case EfiResetShutdown:
      return "Shutdown";
    case EfiResetPlatformSpecific:
      return "PlatformSpecific";
  }
  // Reached for values outside the four enumerators.
  return "Unknown";
}

VOID EFIAPI ResetSystemThunk(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData) {
  Record("ResetSystem", ResetName(ResetType), [&](Platform &p) {
    const auto *bytes = static_cast<const UINT8 *>(ResetData);
    std::vector<UINT8> data;
    if (bytes != nullptr) data.assign(bytes, bytes + DataSize);
    p.pool.KeepAll();
    // Stores a copy of data, because the throw below moves the original into the exception.
    p.resets.push_back({ResetType, ResetStatus, data});
    throw PlatformReset(ResetType, ResetStatus, std::move(data));
  });
}

}  // namespace

void InstallResetServices(EFI_RUNTIME_SERVICES &rt) { rt.ResetSystem = ResetSystemThunk; }

}  // namespace hostfw
