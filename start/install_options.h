// The variables that add RecoveryLaunch to an installed machine: a Driver####
// for the driver (appended to DriverOrder), a Boot#### "System Recovery" for
// RecoveryStart.efi (left out of BootOrder) and a Key#### binding F11 to it.
//
// A variable is recognised as ours by its whole content, never by its number:
// the option bytes these functions would write now, and for the key the exact
// EFI_KEY_OPTION that names our Boot#### with its CRC. So installing twice
// writes nothing new, and uninstalling touches no variable of the platform's,
// even one at a number we once used.
#pragma once

#include "uefi/protocols/device_path.h"
#include "uefi/tables.h"

// What the firmware needs to reach the two files: device paths, each closed
// by End Entire.
struct INSTALL_PATHS {
  const EFI_DEVICE_PATH_PROTOCOL *Driver;
  UINTN DriverSize;
  const EFI_DEVICE_PATH_PROTOCOL *Start;
  UINTN StartSize;
};

struct INSTALL_SERVICES {
  EFI_BOOT_SERVICES *Boot;
  EFI_RUNTIME_SERVICES *Runtime;
};

constexpr UINT32 NO_OPTION = 0x10000;

struct INSTALL_RESULT {
  UINT32 DriverOption;  // NO_OPTION when the driver needs none (already resident)
  UINT32 BootOption;
  UINT32 KeyOption;
  BOOLEAN Changed;      // FALSE: everything was already in place
};

struct UNINSTALL_RESULT {
  UINTN Removed;  // variables deleted
  BOOLEAN DriverOrderChanged;
};

// LOAD_OPTION_ACTIVE: the firmware loads or offers only active options.
constexpr UINT32 INSTALLED_OPTION_ATTRIBUTES = 0x00000001;
constexpr UINT32 INSTALL_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// EFI_BOOT_KEY_DATA with InputKeyCount 1 and no shift state; F11's scan code.
constexpr UINT32 F11_KEY_DATA = 0x40000000;
constexpr UINT16 SCAN_F11 = 0x15;

constexpr UINTN MAX_INSTALL_OPTION_SIZE = 1024;

struct OPTION_BYTES {
  UINT8 Data[MAX_INSTALL_OPTION_SIZE];
  UINTN Size;
};

// EFI_LOAD_OPTION: attributes, path length, description, path, no optional
// data. FALSE when it does not fit.
BOOLEAN BuildLoadOption(const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PathSize,
                        OPTION_BYTES *Out);
// EFI_KEY_OPTION binding F11 to Boot<BootNumber>, whose whole data is given.
EFI_STATUS BuildF11KeyOption(EFI_BOOT_SERVICES *Boot, const OPTION_BYTES &BootOption, UINT16 BootNumber,
                             OPTION_BYTES *Out);

// DriverResident: RECOVERY_LAUNCH_PROTOCOL is already installed (the driver is
// in the firmware image), so no Driver#### is added; one of ours that is there
// already is kept.
EFI_STATUS InstallRecoveryStart(const INSTALL_SERVICES &Services, const INSTALL_PATHS &Paths, BOOLEAN DriverResident,
                                INSTALL_RESULT *Result);
EFI_STATUS UninstallRecoveryStart(const INSTALL_SERVICES &Services, const INSTALL_PATHS &Paths,
                                  UNINSTALL_RESULT *Result);

// "System Recovery" and the driver's description in its Driver####.
extern const CHAR16 SYSTEM_RECOVERY_DESCRIPTION[];
extern const CHAR16 DRIVER_OPTION_DESCRIPTION[];
