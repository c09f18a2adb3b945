// Which Boot####, Driver#### or Key#### numbers a new option may take, and
// which variable names are load options at all. Plain functions over what a
// caller read from the store, so any component that adds an option (this
// installer, a firmware-image component registering the same binding) decides
// the same way.
#pragma once

#include "uefi/base.h"

// Prefix and exactly four upper-case hex digits, then the terminator, as
// UEFI names options: "Boot0002X" and "Boot002" are not options.
BOOLEAN ParseOptionName(const CHAR16 *Name, const CHAR16 *Prefix, UINT16 *Number);

// "Boot" and the number in four upper-case hex digits; Out holds 11 chars.
constexpr UINTN OPTION_NAME_CHARS = 11;
VOID FormatOptionName(const CHAR16 *Prefix, UINT16 Number, CHAR16 *Out);

// Numbers that are not free: stored as a variable, or named by BootOrder,
// BootNext or DriverOrder (a listed number whose variable is gone is a stale
// entry the firmware still acts on once a variable appears there).
struct OPTION_NUMBER_SET {
  UINT64 Words[0x10000 / 64];
};
VOID ClearNumbers(OPTION_NUMBER_SET *Set);
VOID MarkNumber(OPTION_NUMBER_SET *Set, UINT16 Number);
BOOLEAN NumberMarked(const OPTION_NUMBER_SET &Set, UINT16 Number);
// Every whole UINT16 of a stored list (an odd last byte names no number).
VOID MarkListedNumbers(OPTION_NUMBER_SET *Set, const UINT8 *List, UINTN Size);
// The lowest unmarked number at or above From; FALSE when none is left.
BOOLEAN LowestFreeNumber(const OPTION_NUMBER_SET &Set, UINT32 From, UINT16 *Number);
