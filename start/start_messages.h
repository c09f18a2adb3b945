// What RecoveryStart.efi tells the user when recovery does not start, in the
// language PlatformLang asks for: the driver's 15 message languages, chosen by
// the same matching (messages/language_match.h), English when none matches.
#pragma once

#include "uefi/tables.h"

enum START_MESSAGE : UINT8 {
  START_MESSAGE_NOT_FOUND,  // LaunchRecovery found no recovery volume
  START_MESSAGE_FAILED,     // both loaders missing, refused or returned
  START_MESSAGE_COUNT,
};

// The text for a PlatformLang value (NULL or empty: English). The texts are
// constants; nothing is allocated that outlives the call.
const CHAR16 *StartMessageText(const CHAR8 *PlatformLang, START_MESSAGE Message);

// The same with PlatformLang read from the store; a value that is missing,
// unreadable or longer than any language tag counts as none.
const CHAR16 *StartMessageForPlatform(EFI_RUNTIME_SERVICES *Runtime, START_MESSAGE Message);
