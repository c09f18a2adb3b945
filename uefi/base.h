// Base types of the UEFI and PI standards, as the x86-64 ABI lays them out.
// Only freestanding compiler headers are used so the same definitions serve the
// firmware image and the host test build.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define EFIAPI __attribute__((ms_abi))

typedef uint8_t BOOLEAN;
typedef int64_t INTN;
typedef uint64_t UINTN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINT64 EFI_LBA;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

#ifndef TRUE
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#endif

static_assert(sizeof(UINTN) == 8, "x86-64 only");
static_assert(sizeof(CHAR16) == 2, "UCS-2 code units");
static_assert(sizeof(BOOLEAN) == 1, "UEFI BOOLEAN is one byte");

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

namespace uefi_detail {
// Deliberately not constexpr: reaching it during constant evaluation fails the build.
void MalformedGuidText();

constexpr UINT32 HexDigit(char c) {
  if (c >= '0' && c <= '9') return UINT32(c - '0');
  if (c >= 'a' && c <= 'f') return UINT32(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return UINT32(c - 'A' + 10);
  MalformedGuidText();
  return 0;
}
constexpr UINT64 Hex(const char *s, int from, int count) {
  UINT64 v = 0;
  for (int i = 0; i < count; ++i) v = (v << 4) | HexDigit(s[from + i]);
  return v;
}
}  // namespace uefi_detail

// Builds a GUID from its registry text form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
// at compile time; a malformed text fails the build.
template <size_t N>
consteval EFI_GUID MakeGuid(const char (&s)[N]) {
  static_assert(N == 37, "GUID text is 36 characters");
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') uefi_detail::MalformedGuidText();
  using uefi_detail::Hex;
  EFI_GUID g{UINT32(Hex(s, 0, 8)), UINT16(Hex(s, 9, 4)), UINT16(Hex(s, 14, 4)), {}};
  g.Data4[0] = UINT8(Hex(s, 19, 2));
  g.Data4[1] = UINT8(Hex(s, 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = UINT8(Hex(s, 24 + 2 * i, 2));
  return g;
}

constexpr bool GuidEquals(const EFI_GUID &a, const EFI_GUID &b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

static_assert(MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C").Data1 == 0x8BE4DF61);
static_assert(MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C").Data4[7] == 0x8C);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);
