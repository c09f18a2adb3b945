#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

// Reads a whole UEFI variable into a new pool buffer. *Value is NULL on every
// failure; *Size (when given) receives the size the firmware reported.
EFI_STATUS ReadVariableAlloc(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size);
