// The cold-reset gate applied before the recovery loader is booted: with a
// self-encrypting drive whose locking is enabled, the recovery start has to
// happen on a freshly cold-reset platform.
#pragma once

#include "uefi/base.h"

// Present: the cold reset for the pending recovery start has been done.
constexpr CHAR16 COLD_RESET_MARK_NAME[] = u"F11ColdReset";

// Returns when the boot may go on; otherwise resets the platform cold and
// never returns.
VOID ApplyColdResetGate();
