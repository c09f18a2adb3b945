// Memory and string primitives, and the one place unaligned little-endian
// fields are read and written.
#pragma once

#include "uefi/base.h"

VOID *MemCopy(VOID *Destination, const VOID *Source, UINTN Length);
VOID *MemZero(VOID *Buffer, UINTN Length);
INTN MemCompare(const VOID *A, const VOID *B, UINTN Length);

// Counted to at most this many characters, so an unterminated string cannot
// run the walk away.
constexpr UINTN WSTR_MAX_LENGTH = 1000000;
UINTN WStrSize(const CHAR16 *String);
INTN WStrCompare(const CHAR16 *A, const CHAR16 *B);
INTN WStrNCompare(const CHAR16 *A, const CHAR16 *B, UINTN Count);
INTN AStrNCompare(const CHAR8 *A, const CHAR8 *B, UINTN Count);

constexpr UINT64 EFI_PAGE_SIZE = 4096;
// Pages that hold Size bytes, rounded up.
constexpr UINTN PagesFor(UINT64 Size) { return UINTN(Size / EFI_PAGE_SIZE + (Size % EFI_PAGE_SIZE != 0 ? 1 : 0)); }

inline UINT16 ReadLe16(const VOID *P) {
  const UINT8 *b = static_cast<const UINT8 *>(P);
  return UINT16(b[0] | (b[1] << 8));
}
inline UINT32 ReadLe32(const VOID *P) {
  const UINT8 *b = static_cast<const UINT8 *>(P);
  return UINT32(b[0]) | (UINT32(b[1]) << 8) | (UINT32(b[2]) << 16) | (UINT32(b[3]) << 24);
}
inline UINT64 ReadLe64(const VOID *P) {
  return UINT64(ReadLe32(P)) | (UINT64(ReadLe32(static_cast<const UINT8 *>(P) + 4)) << 32);
}
inline VOID WriteLe16(VOID *P, UINT16 V) {
  UINT8 *b = static_cast<UINT8 *>(P);
  b[0] = UINT8(V);
  b[1] = UINT8(V >> 8);
}
inline VOID WriteLe32(VOID *P, UINT32 V) {
  UINT8 *b = static_cast<UINT8 *>(P);
  for (int i = 0; i < 4; ++i) b[i] = UINT8(V >> (8 * i));
}
inline VOID WriteLe64(VOID *P, UINT64 V) {
  WriteLe32(P, UINT32(V));
  WriteLe32(static_cast<UINT8 *>(P) + 4, UINT32(V >> 32));
}
