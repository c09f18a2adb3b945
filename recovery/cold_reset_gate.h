// The cold-reset gate applied before the recovery loader is booted.
#pragma once

#include "uefi/base.h"

// Returns when the boot may go on; otherwise resets the platform cold and
// never returns.
VOID ApplyColdResetGate();
