// The highest task priority level each firmware service may be called at,
// as UEFI's table of TPL restrictions gives it. A call above its limit may
// work on one firmware and deadlock or corrupt state on another, so the
// platform fails the test naming the call.
#pragma once

#include <optional>
#include <string_view>

#include "uefi/tables.h"

namespace hostfw {

// The limit of `service` (a table member name, or a protocol member such as
// "BlockIo.ReadBlocks"); nullopt for services without one.
std::optional<EFI_TPL> TplLimit(std::string_view service);

// Adds a test failure when `current` is above the limit of `service`.
void CheckTpl(std::string_view service, EFI_TPL current);

}  // namespace hostfw
