#include "recovery/cold_reset_gate.h"

#include "core/platform_config.h"
#include "core/services.h"
#include "core/vendor_guids.h"
#include "recovery/tcg_discovery.h"

namespace {
constexpr UINT32 COLD_RESET_MARK_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
}  // namespace

VOID ApplyColdResetGate() {
  if (!AnyDriveLockingEnabled()) return;

  // Only a mark that fits one byte counts; its value is never looked at.
  UINT8 Mark = 0;
  UINTN Size = sizeof Mark;
  if (RuntimeServices->GetVariable(COLD_RESET_MARK_NAME, &VENDOR_VARIABLE_GUID, nullptr, &Size, &Mark) ==
      EFI_SUCCESS) {
    RuntimeServices->SetVariable(COLD_RESET_MARK_NAME, &VENDOR_VARIABLE_GUID, COLD_RESET_MARK_ATTRIBUTES, 0, nullptr);
    return;
  }
  if (PcdGetBool(COLD_RESET_GATE_OFF)) return;

  Mark = 0;
  // Without the mark the start after the reset would reset again, and so on
  // for ever: a store that refuses it costs the cold reset, not the machine.
  if (EFI_ERROR(RuntimeServices->SetVariable(COLD_RESET_MARK_NAME, &VENDOR_VARIABLE_GUID, COLD_RESET_MARK_ATTRIBUTES,
                                             sizeof Mark, &Mark)))
    return;
  RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}
