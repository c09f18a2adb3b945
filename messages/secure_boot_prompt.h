// The prompt shown when Secure Boot refused a boot image.
#pragma once

#include "uefi/base.h"

struct CALLER_SCOPE_PROTOCOL;

// Filled by the first successful lookup and kept for the life of the driver;
// while the platform has none, each use looks again.
extern CALLER_SCOPE_PROTOCOL *CallerScopeProtocol;
// Forgets it, as a fresh load holds it.
VOID ResetSecureBootPromptState();

// With Secure Boot on, shows the localized "Secure boot" message box through
// the platform's dialog and returns when the dialog returns; otherwise, or
// when anything it needs is missing, returns at once. Releases everything it
// obtained, the HII package list included.
VOID ShowSecureBootFailurePrompt();
