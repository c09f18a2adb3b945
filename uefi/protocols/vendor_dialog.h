// VENDOR_DIALOG_PROTOCOL: the platform's modal message box.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

constexpr EFI_GUID VENDOR_DIALOG_PROTOCOL_GUID = MakeGuid("3846CF22-BDB7-4416-8BA2-36892FC8A927");

// Takes no interface pointer. Shows Title over LineCount lines and returns when
// one of the KeyCount keys at Keys has been pressed. Flag6, Pointer7, Value8 and
// Flag9 are the dialog's own options: this driver passes FALSE, NULL, a 64-bit
// value preset to 0 that the dialog may write, and TRUE. The status is an
// assumption of ours: nothing here reads it.
typedef EFI_STATUS(EFIAPI *VENDOR_DIALOG_SHOW_DIALOG)(const CHAR16 *Title, CHAR16 **Lines, UINTN LineCount,
                                                      EFI_INPUT_KEY *Keys, UINTN KeyCount, BOOLEAN Flag6,
                                                      VOID *Pointer7, UINT64 *Value8, BOOLEAN Flag9);

struct VENDOR_DIALOG_PROTOCOL {
  VENDOR_DIALOG_SHOW_DIALOG ShowDialog;
};
static_assert(offsetof(VENDOR_DIALOG_PROTOCOL, ShowDialog) == 0);
