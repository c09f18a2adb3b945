#include "entry/driver_entry.h"

#include "boot/platform_checks.h"
#include "boot/status_codes.h"
#include "boot/vendor_policy.h"
#include "core/platform_config.h"
#include "core/recovery_launch_guid.h"
#include "core/services.h"
#include "devpath/ram_disk.h"
#include "loadopt/launch_code.h"
#include "messages/secure_boot_prompt.h"
#include "recovery/launch_recovery.h"

namespace {
// The interface lives in static storage for the driver's lifetime. The zero
// word after the function is kept for callers that read the record as two
// members; nothing in the driver reads it.
struct RECOVERY_LAUNCH_INTERFACE_STORAGE {
  RECOVERY_LAUNCH_PROTOCOL Protocol;
  UINT64 Reserved;
};
constinit RECOVERY_LAUNCH_INTERFACE_STORAGE RecoveryLaunchInterface = {{LaunchRecovery}, 0};
}  // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *System) {
  RecordFirmwareTables(Image, System);
  InitializeDriverServices();
  // Images started with a launch code are handed these buffers: zeros.
  ResetLaunchCodeState();

  // Nothing is allocated before the install, so a failure leaves nothing to
  // undo; the dispatcher unloads the image on an error status.
  EFI_HANDLE Handle = ImageHandle;
  return BootServices->InstallMultipleProtocolInterfaces(&Handle, &RECOVERY_LAUNCH_GUID,
                                                         &RecoveryLaunchInterface.Protocol, nullptr);
}

// The entry point sits above every module, so the one list of them is kept
// here rather than in a unit the modules themselves include.
VOID ResetModuleState() {
  ResetServiceReferences();
  ResetPlatformConfigState();
  ResetLaunchCodeState();
  ResetRamDiskState();
  ResetStatusCodeState();
  ResetPlatformChecksState();
  ResetVendorPolicyState();
  ResetSecureBootPromptState();
  ResetRecoveryLaunchState();
}
