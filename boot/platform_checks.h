// Platform measures taken while an option on a disk with an encrypted volume
// boots.
#pragma once

#include "loadopt/load_option.h"

struct EncryptedDiskBootState {
  BOOLEAN Overridden;  // the platform mode was switched and must be put back
  UINT32 SavedMode;    // the mode read before the switch; 0 when none was read
};

// Runs the encrypted-disk checks for the option about to be started.
EncryptedDiskBootState PrepareEncryptedDiskBoot(const BOOT_LOAD_OPTION *Option);

// Puts a platform mode value back.
VOID SetPlatformMode(UINT32 Mode);
