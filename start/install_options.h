// The variables that add RecoveryLaunch to an installed machine: a Driver####
// for the driver (appended to DriverOrder), a Boot#### "System Recovery" for
// RecoveryStart.efi (left out of BootOrder) and a Key#### binding F11 to it,
// with the install record (install_record.h) naming those it created.
//
// Nothing is taken that the install did not add. New numbers are ones no
// variable holds and no BootOrder, BootNext or DriverOrder entry names.
// Another Key#### that binds F11 alone (a platform's boot menu) refuses the
// install, named in the refusal: it is not ours to replace.
// Uninstall removes only what the record lists and only while its bytes are
// still the recorded ones, and only the one DriverOrder entry it added. An
// option a user made with exactly our bytes (efibootmgr) is used, never
// recorded, so never removed. Every check runs before the first write; a
// write that fails puts back the ones made before it.
//
// A store without a record was installed by an earlier RecoveryStart.efi (or
// not at all): there our F11 Key#### bound to our Boot####, both with exactly
// the bytes an install writes now, mark that install; its Driver#### with our
// bytes and one DriverOrder entry of it belong to it too.
#pragma once

#include "start/install_record.h"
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

// Why nothing (or nothing more) was written.
enum INSTALL_REFUSAL : UINT8 {
  REFUSED_NOTHING,
  REFUSED_PATH_TOO_LONG,      // the files' paths do not fit an option
  REFUSED_UNREADABLE,         // Variable could not be read (Status)
  REFUSED_NAMES_UNLISTED,     // the store's names could not be walked (Status)
  REFUSED_ODD_DRIVER_ORDER,   // DriverOrder is not a list of numbers
  REFUSED_DRIVER_ORDER_FULL,  // DriverOrder already lists the most we edit
  REFUSED_NO_FREE_NUMBER,     // every number of Variable's kind is taken
  REFUSED_F11_BOUND,          // Variable (a Key####) binds F11 to Boot<Target>
  REFUSED_FOREIGN_RECORD,     // Variable has our record's name, not its layout
  REFUSED_OTHER_FILES,        // Variable is ours but for other files
  REFUSED_NO_FILES,           // no record, and no files to recognise an earlier install by
  REFUSED_WRITE_FAILED,       // writing Variable failed (Status); PutBack says if undone
};

constexpr UINTN INSTALL_NAME_CHARS = 24;

struct INSTALL_PROBLEM {
  INSTALL_REFUSAL Refusal;
  CHAR16 Variable[INSTALL_NAME_CHARS];
  UINT16 Target;
  EFI_STATUS Status;
  BOOLEAN PutBack;  // every write before the failed one was undone
};

enum VARIABLE_CHANGE_KIND : UINT8 { VARIABLE_CREATED, VARIABLE_UPDATED, VARIABLE_DELETED };

struct VARIABLE_CHANGE {
  CHAR16 Name[INSTALL_NAME_CHARS];
  VARIABLE_CHANGE_KIND Kind;
};

// Install writes at most the record, Driver####, DriverOrder, Boot####,
// Key####; uninstall deletes as many.
constexpr UINTN MAX_INSTALL_CHANGES = 5;

struct INSTALL_RESULT {
  UINT32 DriverOption;  // NO_OPTION when the driver needs none (already resident)
  UINT32 BootOption;
  UINT32 KeyOption;
  VARIABLE_CHANGE Changes[MAX_INSTALL_CHANGES];  // made, or on a dry run to be made
  UINTN ChangeCount;
  // Uninstall: recorded variables whose bytes changed since, left alone.
  VARIABLE_CHANGE Kept[INSTALL_ITEM_KINDS];
  UINTN KeptCount;
  BOOLEAN EarlierInstall;  // no record: recognised as an earlier version's install
  INSTALL_PROBLEM Problem;
};

// What "status" reports.
struct INSTALL_STATE {
  BOOLEAN Recorded;        // a record exists
  BOOLEAN EarlierInstall;  // none, but an earlier version's install is there
  // Installed variables: name, and whether it is still exactly as written.
  struct {
    CHAR16 Name[INSTALL_NAME_CHARS];
    INSTALL_ITEM_KIND Kind;
    BOOLEAN Intact;
  } Items[INSTALL_ITEM_KINDS];
  UINTN ItemCount;
  // Key#### binding F11, and the Boot#### each starts (the first few).
  struct {
    UINT16 Key;
    UINT16 Target;
    BOOLEAN Ours;
  } F11[4];
  UINTN F11Count;
  INSTALL_PROBLEM Problem;
};

// LOAD_OPTION_ACTIVE: the firmware loads or offers only active options.
constexpr UINT32 INSTALLED_OPTION_ATTRIBUTES = 0x00000001;
constexpr UINT32 INSTALL_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

constexpr UINTN MAX_INSTALL_OPTION_SIZE = INSTALL_ITEM_MAX_DATA;

struct OPTION_BYTES {
  UINT8 Data[MAX_INSTALL_OPTION_SIZE];
  UINTN Size;
};

// EFI_LOAD_OPTION: attributes, path length, description, path, no optional
// data. FALSE when it does not fit.
BOOLEAN BuildLoadOption(const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PathSize,
                        OPTION_BYTES *Out);

// DriverResident: RECOVERY_LAUNCH_PROTOCOL is already installed (the driver is
// in the firmware image), so no Driver#### is added; one of ours that is there
// already is kept. DryRun: everything is checked and Result lists what would
// be written, but nothing is.
EFI_STATUS InstallRecoveryStart(const INSTALL_SERVICES &Services, const INSTALL_PATHS &Paths, BOOLEAN DriverResident,
                                BOOLEAN DryRun, INSTALL_RESULT *Result);
// Paths may be NULL (the files are gone): a record needs none; without one,
// an earlier install cannot be recognised and REFUSED_NO_FILES is answered.
EFI_STATUS UninstallRecoveryStart(const INSTALL_SERVICES &Services, const INSTALL_PATHS *Paths, BOOLEAN DryRun,
                                  INSTALL_RESULT *Result);
// Reads only.
EFI_STATUS ReadInstallState(const INSTALL_SERVICES &Services, const INSTALL_PATHS *Paths, INSTALL_STATE *State);

// "System Recovery" and the driver's description in its Driver####.
extern const CHAR16 SYSTEM_RECOVERY_DESCRIPTION[];
extern const CHAR16 DRIVER_OPTION_DESCRIPTION[];
