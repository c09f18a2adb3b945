/*
 * Swaps the ResetSystem pointer in the runtime services table for a function that logs the request
 * and then calls the saved original with unchanged arguments. Firmware must be set before
 * WatchResets runs.
 */
#include "e2e/platform/reset_watch.h"

#include "e2e/apps/firmware_report.h"
#include "e2e/apps/support.h"
#include "e2e/platform/platform.h"
#include "uefi/guids.h"

namespace {
EFI_RESET_SYSTEM FirmwareResetSystem;

VOID EFIAPI WatchedResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData) {
  if (ResetType != EfiResetShutdown) {
    E2eBegin();
    DebugPrint("platform ResetSystem ");
    DebugPrint(ResetType == EfiResetCold ? "cold" : ResetType == EfiResetWarm ? "warm" : "platform-specific");
    E2eEnd();
    ReportVariableWithAttributes(Firmware, "at reset", " MemoryTypeInformation", u"MemoryTypeInformation",
                                 &MEMORY_TYPE_INFORMATION_GUID);
  }
  FirmwareResetSystem(ResetType, ResetStatus, DataSize, ResetData);
}
}  // namespace

EFI_STATUS WatchResets() {
  EFI_RUNTIME_SERVICES *Runtime = Firmware->RuntimeServices;
  // Saved before the pointer is replaced; the other order would make the watcher call itself.
  FirmwareResetSystem = Runtime->ResetSystem;
  Runtime->ResetSystem = WatchedResetSystem;
  // The table's checksum is defined with this field as zero, so it is cleared before
  // recalculating.
  Runtime->Hdr.CRC32 = 0;
  return Firmware->BootServices->CalculateCrc32(Runtime, Runtime->Hdr.HeaderSize, &Runtime->Hdr.CRC32);
}
