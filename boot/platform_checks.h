// Platform measures taken while an option on a disk with an encrypted volume
// boots.
#pragma once

#include "loadopt/load_option.h"
#include "uefi/protocols/platform_mode.h"

struct EncryptedDiskBootState {
  BOOLEAN Overridden;  // the switch to the boot mode was made (or tried)
  UINT32 SavedMode;    // the mode read before the switch; 0 when there was none
  BOOLEAN ModeRead;    // SavedMode was read, so it can be put back
};

// Filled by the first successful lookup and kept for the life of the driver.
extern PLATFORM_MODE_PROTOCOL *PlatformModeProtocol;
// Forgets it, as a fresh load holds it.
VOID ResetPlatformChecksState();

// Runs the encrypted-disk checks for the option about to be started.
EncryptedDiskBootState PrepareEncryptedDiskBoot(const BOOT_LOAD_OPTION *Option);

// Puts a platform mode value back.
VOID SetPlatformMode(UINT32 Mode);

// After the started image returned: puts back the mode the switch found, when
// a switch was made over a mode that could be read.
VOID RestorePlatformMode(const EncryptedDiskBootState &State);

constexpr CHAR16 FACTORY_CONFIG_FLAGS_NAME[] = u"FactoryConfigFlags";

// Reads the platform's "FactoryConfigFlags" variable whole into a new pool
// buffer; *Buffer is NULL on every failure. *Size (when given) receives the
// variable's size.
EFI_STATUS ReadFactoryConfigFlags(UINT8 **Buffer, UINTN *Size);
