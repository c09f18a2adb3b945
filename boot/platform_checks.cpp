#include "boot/platform_checks.h"

// The encrypted-disk checks are not built yet: no mode switch is made, so there
// is nothing for the boot sequence to put back.
EncryptedDiskBootState PrepareEncryptedDiskBoot(const BOOT_LOAD_OPTION *Option) { return {FALSE, 0}; }

// The platform mode service is not used yet, so no value is written.
VOID SetPlatformMode(UINT32 Mode) {}
