// Platform measures taken while an option on a disk with an encrypted volume
// boots.
#pragma once

#include "loadopt/load_option.h"
#include "uefi/protocols/platform_mode.h"

struct EncryptedDiskBootState {
  BOOLEAN Overridden;  // the platform mode was switched and must be put back
  UINT32 SavedMode;    // the mode read before the switch; 0 when there was none
};

// Filled by the first successful lookup and kept for the life of the driver.
extern PLATFORM_MODE_PROTOCOL *PlatformModeProtocol;
// Forgets it, as a fresh load holds it.
VOID ResetPlatformChecksState();

// Runs the encrypted-disk checks for the option about to be started.
EncryptedDiskBootState PrepareEncryptedDiskBoot(const BOOT_LOAD_OPTION *Option);

// Puts a platform mode value back.
VOID SetPlatformMode(UINT32 Mode);

constexpr CHAR16 FACTORY_CONFIG_FLAGS_NAME[] = u"FactoryConfigFlags";

// Reads the platform's "FactoryConfigFlags" variable whole into a new pool
// buffer; *Buffer is NULL on every failure. *Size (when given) receives the
// variable's size.
EFI_STATUS ReadFactoryConfigFlags(UINT8 **Buffer, UINTN *Size);
