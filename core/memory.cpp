/*
 * Plain element-by-element loops; the comparisons return the difference of the first unequal pair,
 * so the sign gives the order and 0 means equal.
 */
#include "core/memory.h"

VOID *MemCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *d = static_cast<UINT8 *>(Destination);
  const UINT8 *s = static_cast<const UINT8 *>(Source);
  if (s < d && d < s + Length) {
    // Destination inside the source: copy from the end so no byte is
    // overwritten before it is read.
    while (Length--) d[Length] = s[Length];
  } else {
    for (UINTN i = 0; i < Length; ++i) d[i] = s[i];
  }
  return Destination;
}

VOID *MemZero(VOID *Buffer, UINTN Length) {
  UINT8 *b = static_cast<UINT8 *>(Buffer);
  for (UINTN i = 0; i < Length; ++i) b[i] = 0;
  return Buffer;
}

INTN MemCompare(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *a = static_cast<const UINT8 *>(A);
  const UINT8 *b = static_cast<const UINT8 *>(B);
  for (UINTN i = 0; i < Length; ++i)
    if (a[i] != b[i]) return INTN(a[i]) - INTN(b[i]);
  return 0;
}

UINTN WStrSize(const CHAR16 *String) {
  UINTN Length = 0;
  if (String != nullptr)
    while (Length < WSTR_MAX_LENGTH && String[Length] != 0) ++Length;
  // Bytes including the terminator: "abc" gives 8, a null String 2.
  return 2 * Length + 2;
}

INTN WStrNCompare(const CHAR16 *A, const CHAR16 *B, UINTN Count) {
  for (UINTN i = 0; i < Count; ++i) {
    if (A[i] != B[i]) return INTN(UINT16(A[i])) - INTN(UINT16(B[i]));
    // Both strings end here; going on would read past their terminators.
    if (A[i] == 0) break;
  }
  return 0;
}

// The count is effectively unlimited, so only a difference or a shared terminator ends the walk.
INTN WStrCompare(const CHAR16 *A, const CHAR16 *B) { return WStrNCompare(A, B, ~UINTN(0)); }

INTN AStrNCompare(const CHAR8 *A, const CHAR8 *B, UINTN Count) {
  for (UINTN i = 0; i < Count; ++i) {
    // Characters compare as signed: 0x80 counts as -128 and sorts before 'A'.
    if (A[i] != B[i]) return INTN(INT8(A[i])) - INTN(INT8(B[i]));
    if (A[i] == 0) break;
  }
  return 0;
}
