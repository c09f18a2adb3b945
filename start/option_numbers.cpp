#include "start/option_numbers.h"

#include "core/memory.h"

BOOLEAN ParseOptionName(const CHAR16 *Name, const CHAR16 *Prefix, UINT16 *Number) {
  UINTN i = 0;
  for (; Prefix[i] != 0; ++i)
    if (Name[i] != Prefix[i]) return FALSE;
  UINT16 Value = 0;
  for (UINTN Digit = 0; Digit < 4; ++Digit, ++i) {
    CHAR16 c = Name[i];
    UINT16 v;
    if (c >= u'0' && c <= u'9')
      v = UINT16(c - u'0');
    else if (c >= u'A' && c <= u'F')
      v = UINT16(c - u'A' + 10);
    else
      return FALSE;
    Value = UINT16(Value << 4 | v);
  }
  if (Name[i] != 0) return FALSE;
  *Number = Value;
  return TRUE;
}

VOID FormatOptionName(const CHAR16 *Prefix, UINT16 Number, CHAR16 *Out) {
  UINTN i = 0;
  for (; Prefix[i] != 0 && i < OPTION_NAME_CHARS - 5; ++i) Out[i] = Prefix[i];
  for (int Shift = 12; Shift >= 0; Shift -= 4) Out[i++] = u"0123456789ABCDEF"[(Number >> Shift) & 0xF];
  Out[i] = 0;
}

VOID ClearNumbers(OPTION_NUMBER_SET *Set) {
  for (UINT64 &Word : Set->Words) Word = 0;
}

VOID MarkNumber(OPTION_NUMBER_SET *Set, UINT16 Number) { Set->Words[Number / 64] |= UINT64(1) << (Number % 64); }

BOOLEAN NumberMarked(const OPTION_NUMBER_SET &Set, UINT16 Number) {
  return (Set.Words[Number / 64] >> (Number % 64)) & 1;
}

VOID MarkListedNumbers(OPTION_NUMBER_SET *Set, const UINT8 *List, UINTN Size) {
  for (UINTN i = 0; i + 2 <= Size; i += 2) MarkNumber(Set, ReadLe16(List + i));
}

BOOLEAN LowestFreeNumber(const OPTION_NUMBER_SET &Set, UINT32 From, UINT16 *Number) {
  for (UINT32 n = From; n <= 0xFFFF; ++n) {
    if (n % 64 == 0 && Set.Words[n / 64] == ~UINT64(0)) {
      n += 63;
      continue;
    }
    if (!NumberMarked(Set, UINT16(n))) {
      *Number = UINT16(n);
      return TRUE;
    }
  }
  return FALSE;
}
