// What the stock firmware's variable service checks for variables under
// EFI_GLOBAL_VARIABLE before it stores them: the attributes and data shape
// UEFI gives each architected name, names it does not know, and the
// variables only the firmware itself may write.
#pragma once

#include <string_view>

#include "uefi/tables.h"

namespace hostfw {

enum class GlobalWriter {
  Caller,    // through SetVariable
  Firmware,  // the platform placing its own state (read-only ones allowed)
};

// EFI_SUCCESS when a write of `size` bytes with `attributes` (append bit
// already removed) may be stored, else what the firmware answers. A delete
// passes `size` 0 and only meets the read-only rule.
EFI_STATUS CheckGlobalVariable(std::u16string_view name, UINT32 attributes, const UINT8 *data, UINTN size,
                               bool deletes, GlobalWriter writer);

}  // namespace hostfw
