// The driver's user-visible texts: HII string packages in 15 languages.
#pragma once

#include "messages/string_package.h"

// String ids, the same in every package. STR_LANGUAGE_NAME (1) is in
// messages/string_package.h.
constexpr EFI_STRING_ID STR_SECURE_BOOT_TITLE = 2;
// Ids 3 to 5 are carried for the platform's own configuration dialogs; this
// driver never shows them.
constexpr EFI_STRING_ID STR_AUTHORIZATION_NUMBER = 3;
constexpr EFI_STRING_ID STR_CONFIG_CHANGE_REQUESTED = 4;
constexpr EFI_STRING_ID STR_CONFIG_CHANGE_EFFECT = 5;
constexpr EFI_STRING_ID STR_IMAGE_NOT_AUTHENTICATED = 6;
constexpr EFI_STRING_ID STR_PRESS_ENTER_NEXT_DEVICE = 7;

// A UINT32 holding the array's whole length, then the 15 string packages
// (en-US first), in the form AddMessagePackages takes.
extern const UINT8 *const MessagePackageData;
