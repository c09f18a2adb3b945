#include "start/key_binding.h"

#include "core/memory.h"

namespace {
constexpr UINTN kKeysOffset = 10;
constexpr UINT32 kInputKeyCountShift = 30;
// Revision (bits 0-7) says nothing about the keys; bits 8-13 are the shift
// states. Bits 14-29 are reserved: a firmware may well not look at them, so
// a binding with some set may still fire on F11 and is counted as one.
constexpr UINT32 kStateBits = 0x00003F00;
}  // namespace

VOID BuildF11KeyOption(UINT32 TargetCrc, UINT16 Target, UINT8 (&Out)[F11_KEY_OPTION_SIZE]) {
  WriteLe32(Out, F11_KEY_DATA);
  WriteLe32(Out + 4, TargetCrc);
  WriteLe16(Out + 8, Target);
  WriteLe16(Out + 10, SCAN_F11);
  WriteLe16(Out + 12, 0);
}

BOOLEAN KeyOptionBindsF11(const UINT8 *Data, UINTN Size, UINT16 *Target) {
  if (Size < kKeysOffset) return FALSE;
  UINT32 KeyData = ReadLe32(Data);
  UINT32 Count = KeyData >> kInputKeyCountShift;
  if (Count != 1 || (KeyData & kStateBits) != 0 || Size < kKeysOffset + 4 * Count) return FALSE;
  // A binding with a character as well never matches the F11 key stroke.
  if (ReadLe16(Data + kKeysOffset) != SCAN_F11 || ReadLe16(Data + kKeysOffset + 2) != 0) return FALSE;
  *Target = ReadLe16(Data + 8);
  return TRUE;
}
