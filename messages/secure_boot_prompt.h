// The prompt shown when Secure Boot refused a boot image.
#pragma once

#include "uefi/base.h"

// Returns when the prompt is over (or when none is shown).
VOID ShowSecureBootFailurePrompt();
