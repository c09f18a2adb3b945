#include "recovery/cold_reset_gate.h"

#include "core/platform_config.h"
#include "core/services.h"
#include "core/vendor_guids.h"
#include "recovery/tcg_discovery.h"

namespace {
constexpr UINT32 COLD_RESET_MARK_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Only a mark that fits one byte counts; its value is never looked at.
EFI_STATUS ReadMark() {
  UINT8 Mark = 0;
  UINTN Size = sizeof Mark;
  return RuntimeServices->GetVariable(COLD_RESET_MARK_NAME, &VENDOR_VARIABLE_GUID, nullptr, &Size, &Mark);
}
}  // namespace

VOID ApplyColdResetGate() {
  if (!AnyDriveLockingEnabled()) return;

  const EFI_STATUS Read = ReadMark();
  if (Read == EFI_SUCCESS) {
    RuntimeServices->SetVariable(COLD_RESET_MARK_NAME, &VENDOR_VARIABLE_GUID, COLD_RESET_MARK_ATTRIBUTES, 0, nullptr);
    return;
  }
  // Only a store that said the mark is not there (or not in its one-byte
  // form) has told us this request comes before the reset. A store that
  // cannot be read would answer the same after the reset, and every request
  // would reset again: recovery would never be reached.
  if (Read != EFI_NOT_FOUND && Read != EFI_BUFFER_TOO_SMALL) return;
  if (PcdGetBool(PLATFORM_SETTING::COLD_RESET_GATE_OFF)) return;

  // The reset is worth making only when the start after it will find the
  // mark; otherwise it would reset again, and so on for ever. So the mark is
  // read back before the reset, and a store that refuses or loses it costs
  // the cold reset, not the machine.
  UINT8 Mark = 0;
  if (EFI_ERROR(RuntimeServices->SetVariable(COLD_RESET_MARK_NAME, &VENDOR_VARIABLE_GUID, COLD_RESET_MARK_ATTRIBUTES,
                                             sizeof Mark, &Mark)))
    return;
  if (ReadMark() != EFI_SUCCESS) return;
  RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}
