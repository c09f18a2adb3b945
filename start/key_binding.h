// The F11 hot key as an EFI_KEY_OPTION (Key####): building ours and telling
// whether a stored one already binds F11. Plain functions over bytes, shared
// by whatever registers the binding.
#pragma once

#include "uefi/base.h"

// EFI_BOOT_KEY_DATA with InputKeyCount 1 and no shift state; F11's scan code.
constexpr UINT32 F11_KEY_DATA = 0x40000000;
constexpr UINT16 SCAN_F11 = 0x15;
// KeyData, BootOptionCrc, BootOption, one EFI_INPUT_KEY.
constexpr UINTN F11_KEY_OPTION_SIZE = 4 + 4 + 2 + 4;

// F11 alone bound to Boot<Target>, TargetCrc being the CRC32 of that
// option's whole data (the firmware ignores a binding whose CRC differs).
VOID BuildF11KeyOption(UINT32 TargetCrc, UINT16 Target, UINT8 (&Out)[F11_KEY_OPTION_SIZE]);

// TRUE when the stored Key#### data makes F11 pressed alone start an option:
// one key, no shift, control, alt, logo, menu or SysReq state, scan code F11
// and no character, whatever the revision and reserved bits hold.
// Bindings of F11 with a modifier are other keys. Data shorter than the keys
// it announces binds nothing (the firmware cannot read it). Target receives
// the bound option's number.
BOOLEAN KeyOptionBindsF11(const UINT8 *Data, UINTN Size, UINT16 *Target);
