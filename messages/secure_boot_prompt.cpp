#include "messages/secure_boot_prompt.h"

// The localized prompt is not built yet: nothing is shown and the boot goes on
// with its failure path at once.
VOID ShowSecureBootFailurePrompt() {}
