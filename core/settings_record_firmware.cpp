#include "core/settings_record.h"

// In a section of its own so the tools find exactly these bytes by name; the
// linker keeps the section because OwnSettingsRecord refers to it.
__attribute__((section(".rlset"))) constinit const SETTINGS_RECORD RecoveryLaunchSettings = DEFAULT_SETTINGS_RECORD;

const UINT8 *OwnSettingsRecord(UINTN *Size) {
  const UINT8 *Record = RecoveryLaunchSettings.Bytes;
  // The tools rewrite these bytes after the link. Hiding the pointer's origin
  // keeps the compiler from folding the default values into the code.
  __asm__("" : "+r"(Record));
  *Size = sizeof RecoveryLaunchSettings;
  return Record;
}
