// What RecoveryStart.efi tells the user, on the firmware's text console.
#pragma once

#include "uefi/tables.h"

VOID ConsolePrint(EFI_SYSTEM_TABLE *SystemTable, const CHAR16 *Text);
// Text, then " (status 0x" and the status in hex, ")" and a line end.
VOID ConsolePrintStatus(EFI_SYSTEM_TABLE *SystemTable, const CHAR16 *Text, EFI_STATUS Status);
// Returns after a key press or Seconds, whichever comes first. Keys already
// waiting (a hot key pressed repeatedly at start-up) do not count.
VOID WaitForKeyOrTimeout(EFI_SYSTEM_TABLE *SystemTable, UINTN Seconds);
