// The driver's own note of the Boot#### numbers it wrote, so that it finds its
// earlier records again by reading them directly, without walking the whole
// variable store (which a firmware may fail to walk to its end). The note is
// a small variable under VENDOR_VARIABLE_GUID of fixed greatest size: the
// most recent numbers first, older ones dropped.
#pragma once

#include "uefi/tables.h"

constexpr CHAR16 BOOT_OPTION_NOTE_NAME[] = u"F11BootOptions";
constexpr UINT32 BOOT_OPTION_NOTE_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// The recovery launch writes two records; room for a few more keeps a record
// that is booted now and then from pushing them out.
constexpr UINTN BOOT_OPTION_NOTE_SLOTS = 8;
// Layout: the signature "RLBN", then 1 to BOOT_OPTION_NOTE_SLOTS UINT16
// numbers, little-endian, most recent first.
constexpr UINTN BOOT_OPTION_NOTE_SIGNATURE_SIZE = 4;
constexpr UINTN BOOT_OPTION_NOTE_MAX_SIZE = BOOT_OPTION_NOTE_SIGNATURE_SIZE + 2 * BOOT_OPTION_NOTE_SLOTS;

struct BOOT_OPTION_NOTE {
  UINTN Count;
  UINT16 Numbers[BOOT_OPTION_NOTE_SLOTS];
};

// The stored note. EFI_SUCCESS with Count 0 when there is none;
// EFI_INCOMPATIBLE_VERSION when a variable of that name holds bytes of
// another shape (not this driver's, so never rewritten); otherwise the
// status of a read the firmware refused.
EFI_STATUS ReadBootOptionNote(BOOT_OPTION_NOTE *Note);

// Puts Number first in the note, writing it only when that changes it. Fails,
// writing nothing, when the stored note cannot be read or is not this
// driver's; otherwise the status of the write.
EFI_STATUS NoteWrittenBootOption(UINT16 Number);
