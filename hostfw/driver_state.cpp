// The driver's module-wide state, returned to what a fresh load of the image
// holds, so each test starts as if the dispatcher had just loaded the driver.
#include "boot/platform_checks.h"
#include "boot/status_codes.h"
#include "boot/vendor_policy.h"
#include "core/driver_entry.h"
#include "core/services.h"
#include "devpath/ram_disk.h"
#include "hostfw/platform.h"
#include "messages/secure_boot_prompt.h"
#include "recovery/launch_recovery.h"

namespace hostfw {

void ResetDriverState() {
  ::ImageHandle = nullptr;
  ::SystemTable = nullptr;
  ::BootServices = nullptr;
  ::RuntimeServices = nullptr;
  HiiString = nullptr;
  HiiDatabase = nullptr;
  DxeServices = nullptr;
  PcdProtocolCache = nullptr;
  PiPcdProtocolCache = nullptr;
  HobListCache = nullptr;
  VendorVariablesLoaded = FALSE;
  VendorBootOrderCache = nullptr;
  VendorBootOrderCacheSize = 0;
  VendorBootOptionsCache = nullptr;
  VendorBootOptionsCacheSize = 0;
  StatusCodeProtocol = nullptr;
  RamDiskProtocol = nullptr;
  CallerScopeProtocol = nullptr;
  PlatformModeProtocol = nullptr;
  RecoveryVolumeHandle = nullptr;
  RecoveryLoaderOption = {};
  WindowsRecoveryOption = {};
}

void Platform::AttachDriver() {
  ::ImageHandle = image_;
  ::SystemTable = &system_;
  ::BootServices = &boot_;
  ::RuntimeServices = &runtime_;
}

EFI_STATUS Platform::StartDriver() {
  ResetDriverState();
  return DriverEntry(image_, &system_);
}

}  // namespace hostfw
