// The Boot#### options the firmware stores: free numbers, lookup of a stored
// option equal to a record, and upkeep of BootOrder and of the vendor
// boot-order record that lists the same options. Only Boot options and those
// two order lists are handled here.
#pragma once

#include "loadopt/load_option.h"

// The lowest number listed neither in BootOrder nor by BootNext whose Boot####
// variable the firmware reports absent (EFI_NOT_FOUND): a number holding an
// option stored outside the lists, or whose variable could not be read, is
// never taken. The status of reading a list that exists but cannot be read;
// EFI_OUT_OF_RESOURCES when all 65,536 are taken, or when 4,096 numbers the
// lists leave free were asked for and none was reported absent.
EFI_STATUS GetFreeBootOptionNumber(UINT16 *OptionNumber);

// What an array search answers when nothing matches: the largest UINTN.
constexpr UINTN LOAD_OPTION_INDEX_NONE = ~UINTN(0);

// Index of the first record equal to Option (type, description, path and
// optional data), or LOAD_OPTION_INDEX_NONE.
UINTN FindMatchingLoadOption(const BOOT_LOAD_OPTION *Option, const BOOT_LOAD_OPTION *Options, UINTN Count);

// The options listed in BootOrder, in its order, as one pool array the caller
// releases with FreeLoadOptions. Entries whose variable is absent or holds
// invalid bytes are deleted on the way; an option the firmware would not
// read, whatever status it gave, is skipped and left stored and listed. NULL
// (Count 0) when nothing was read.
BOOT_LOAD_OPTION *ReadBootOptionList(UINTN *Count);

// The number of a stored Boot option equal to Option: its own number first,
// then the options listed in BootOrder, then the numbers this driver noted
// writing (boot_option_note.h), then the lowest-numbered one stored outside
// BootOrder. LOAD_OPTION_NUMBER_UNASSIGNED when there is none, or on any
// failure. *Complete (when given) is TRUE when an option was found or every
// place one could be stored was looked at; FALSE when the answer is
// uncertain: BootOrder could not be read, or the store could not be walked
// to its end.
UINTN FindStoredBootOption(const BOOT_LOAD_OPTION *Option, BOOLEAN *Complete = nullptr);

// Takes the first entry of OptionNumber out of BootOrder (and then out of the
// vendor boot-order record) and deletes its Boot#### variable, whose status is
// returned. EFI_INVALID_PARAMETER for a number of 0x10000 or more.
EFI_STATUS DeleteBootOptionVariable(UINTN OptionNumber);

// Takes OptionNumber's first entry out of the stored record, keeping the
// platform's order of the others. A record that cannot be read, that is not
// the full 104 bytes, that claims more than 25 entries or that does not list
// the number is left as it is.
VOID RemoveFromVendorBootOrder(UINT16 OptionNumber);
