// Each test starts its driver as a fresh load of the image: the driver itself
// knows which module state that takes.
#include "entry/driver_entry.h"
#include "core/services.h"
#include "hostfw/platform.h"

namespace hostfw {

void ResetDriverState() { ResetModuleState(); }

void Platform::AttachDriver() { RecordFirmwareTables(image_, &system_); }

EFI_STATUS Platform::StartDriver() {
  ResetDriverState();
  return DriverEntry(image_, &system_);
}

}  // namespace hostfw
