// The F11 binding a firmware image carries for its own caller: a Boot####
// "System Recovery" whose path is the caller's file in the firmware volume
// that holds this component (left out of BootOrder), and a Key#### binding F11
// to it, written the way a platform registers its own hot keys, at every
// start before the boot manager reads them.
//
// Only what is missing is written, and never over a variable that exists: a
// Boot#### is ours when its data is exactly the option built here, so later
// starts find and reuse it and the store does not grow. When any other
// Key#### binds F11 alone, F11 is the platform's: nothing is written, and a
// binding of ours made before the platform's is taken back. A Key#### is ours
// only when its bytes are exactly those written here for our option; only
// such a key is ever deleted.
#pragma once

#include "uefi/protocols/device_path.h"
#include "uefi/tables.h"

struct HOTKEY_SERVICES {
  EFI_BOOT_SERVICES *Boot;
  EFI_RUNTIME_SERVICES *Runtime;
};

// Longest option this component writes; a volume path that makes it longer
// is not one a firmware hands out for its own volumes.
constexpr UINTN MAX_HOTKEY_OPTION_SIZE = 512;

struct HOTKEY_OPTION {
  UINT8 Data[MAX_HOTKEY_OPTION_SIZE];
  UINTN Size;
};

enum HOTKEY_OUTCOME : UINT8 {
  HOTKEY_REGISTERED,  // a Boot#### or Key#### (or both) written now
  HOTKEY_IN_PLACE,    // F11 already leads to our option: nothing written
  HOTKEY_F11_TAKEN,   // F11 is bound to something else: nothing written
  HOTKEY_YIELDED,     // F11 is bound to something else too: our Key#### deleted
};

constexpr UINT32 HOTKEY_NO_OPTION = 0x10000;

struct HOTKEY_RESULT {
  HOTKEY_OUTCOME Outcome;
  UINT32 BootOption;  // HOTKEY_NO_OPTION when F11 is taken
  UINT32 KeyOption;   // the binding that leads to it, or the one in the way
                      // (HOTKEY_NO_OPTION when it is past the ones looked at)
  BOOLEAN BootWritten;
  BOOLEAN KeyWritten;
};

// EFI_LOAD_OPTION, active, "System Recovery", VolumePath's nodes followed by
// a firmware-file node for File. FALSE when VolumePath is not a bounded,
// well-formed path or the option does not fit.
BOOLEAN BuildCallerOption(const EFI_DEVICE_PATH_PROTOCOL *VolumePath, const EFI_GUID &File, HOTKEY_OPTION *Out);

// CRC32 (IEEE 802.3) as a Key#### stores it. Computed here rather than with
// the boot service, which no dispatch order promises this early.
UINT32 HotKeyCrc32(const VOID *Data, UINTN Size);

// Registers F11 for the caller File in the volume of VolumePath. An error
// while reading the store stops before anything is written; a failed Key####
// write takes back the Boot#### written for it.
EFI_STATUS RegisterRecoveryHotKey(const HOTKEY_SERVICES &Services, const EFI_DEVICE_PATH_PROTOCOL *VolumePath,
                                  const EFI_GUID &File, HOTKEY_RESULT *Result);
