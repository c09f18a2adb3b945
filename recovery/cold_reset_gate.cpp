#include "recovery/cold_reset_gate.h"

#include "core/debug_log.h"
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
  if (!AnyDriveLockingEnabled()) {
    RL_LOG("gate: no drive has locking enabled, no reset");
    return;
  }

  const EFI_STATUS Read = ReadMark();
  RL_LOG("gate: mark F11ColdReset reads ", LogStatus(Read));
  if (Read == EFI_SUCCESS) {
    RL_LOG("gate: mark found and cleared, the launch goes on");
    RuntimeServices->SetVariable(COLD_RESET_MARK_NAME, &VENDOR_VARIABLE_GUID, COLD_RESET_MARK_ATTRIBUTES, 0, nullptr);
    return;
  }
  // Whatever else the read answered (absent, too long, a device error), no
  // reset has been made for this request.
  if (PcdGetBool(PLATFORM_SETTING::COLD_RESET_GATE_OFF)) {
    RL_LOG("gate: turned off by the platform setting, no reset");
    return;
  }

  // The reset is worth making only when the start after it will find the
  // mark; otherwise it would reset again, and so on for ever. So the mark is
  // read back before the reset, and a store that refuses, loses or cannot
  // read it costs the cold reset, not the machine.
  UINT8 Mark = 0;
  if (EFI_ERROR(RuntimeServices->SetVariable(COLD_RESET_MARK_NAME, &VENDOR_VARIABLE_GUID, COLD_RESET_MARK_ATTRIBUTES,
                                             sizeof Mark, &Mark))) {
    RL_LOG("gate: mark not written, no reset");
    return;
  }
  if (ReadMark() != EFI_SUCCESS) {
    RL_LOG("gate: mark written but not read back, no reset");
    return;
  }
  RL_LOG("gate: mark written, cold reset");
  RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}
