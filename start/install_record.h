// What an install created, kept in a variable of our own so that uninstall
// removes exactly that: each Driver####, Boot#### and Key#### it wrote, with
// the bytes it wrote, and the DriverOrder entry it added. A variable counts as
// ours at uninstall only while its bytes are still the recorded ones.
//
// Layout (little-endian): "RSIR", UINT16 version 1, UINT16 item count, then
// per item UINT8 kind, UINT8 0, UINT16 option number, UINT16 data size and the
// data (none for the DriverOrder entry). At most one item of each kind.
#pragma once

#include "uefi/tables.h"

// "RecoveryStartInstall" under DRIVER_CALLER_ID, NV+BS: nothing at OS
// runtime needs it.
extern const CHAR16 INSTALL_RECORD_NAME[];
constexpr UINT32 INSTALL_RECORD_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

enum INSTALL_ITEM_KIND : UINT8 {
  INSTALL_ITEM_DRIVER_OPTION = 1,  // Driver####
  INSTALL_ITEM_BOOT_OPTION = 2,    // Boot#### "System Recovery"
  INSTALL_ITEM_KEY_OPTION = 3,     // Key#### for F11
  INSTALL_ITEM_ORDER_ENTRY = 4,    // the Driver#### number added to DriverOrder
};
constexpr UINTN INSTALL_ITEM_KINDS = 4;
// An option's bytes are at most this long (an install writes no longer ones).
constexpr UINTN INSTALL_ITEM_MAX_DATA = 1024;
constexpr UINTN INSTALL_RECORD_MAX_SIZE = 8 + INSTALL_ITEM_KINDS * 6 + 2 * INSTALL_ITEM_MAX_DATA + 64;

struct INSTALL_ITEM {
  INSTALL_ITEM_KIND Kind;
  UINT16 Number;
  const UINT8 *Data;  // borrowed: into the record's bytes or the caller's
  UINTN Size;
};

struct INSTALL_RECORD {
  INSTALL_ITEM Items[INSTALL_ITEM_KINDS];
  UINTN Count;
};

// FALSE for anything not laid out as above: another signature or version,
// an item or its data past the bytes, an unknown or repeated kind, data on
// the DriverOrder entry, bytes left over.
BOOLEAN ParseInstallRecord(const UINT8 *Data, UINTN Size, INSTALL_RECORD *Record);
// FALSE when it does not fit Capacity.
BOOLEAN BuildInstallRecord(const INSTALL_RECORD &Record, UINT8 *Out, UINTN Capacity, UINTN *Size);
// The item of that kind, or NULL.
const INSTALL_ITEM *FindInstallItem(const INSTALL_RECORD &Record, INSTALL_ITEM_KIND Kind);
