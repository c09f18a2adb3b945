// Compile-time writer of HII string packages. A table of texts becomes a byte
// array in the form the message functions take: a UINT32 holding the array's
// whole length, then one string package per language, back to back. The bytes
// are produced by the compiler from the text literals, so a text and its
// encoding can never drift apart, and a size that does not add up fails the
// build instead of writing past the array.
#pragma once

#include "uefi/protocols/hii_package.h"

// Ids 1 to MESSAGE_STRING_COUNT, in that order; id 1 is the language's own name.
constexpr UINTN MESSAGE_STRING_COUNT = 7;
constexpr EFI_STRING_ID STR_LANGUAGE_NAME = 1;

struct MESSAGE_LANGUAGE {
  const CHAR8 *Tag;  // RFC 4646 tag as stored in the package
  const CHAR16 *Texts[MESSAGE_STRING_COUNT];
};

// A constant byte array that a constexpr function can build and return.
template <UINTN N>
struct CONST_BYTES {
  UINT8 Bytes[N];
};

// Bytes of the UINT32 length field in front of the packages.
constexpr UINTN PACKAGE_ARRAY_LENGTH_SIZE = 4;

namespace string_package_detail {
// Deliberately not constexpr: reaching one during constant evaluation fails the build.
void TextIsNotUcs2();
void TagIsNotAscii();
void WrittenSizeDiffers();

constexpr UINTN TextLength(const CHAR16 *Text) {
  UINTN Length = 0;
  for (; Text[Length] != 0; ++Length)
    if (Text[Length] >= 0xD800 && Text[Length] <= 0xDFFF) TextIsNotUcs2();  // surrogates are not UCS-2
  return Length;
}

constexpr UINTN TagLength(const CHAR8 *Tag) {
  UINTN Length = 0;
  for (; Tag[Length] != 0; ++Length)
    if (Tag[Length] <= ' ' || Tag[Length] > '~' || Tag[Length] == ';') TagIsNotAscii();
  return Length;
}

struct Writer {
  UINT8 *Out;
  UINTN At;
  constexpr VOID Byte(UINT8 V) { Out[At++] = V; }
  constexpr VOID Le16(UINT16 V) {
    Byte(UINT8(V));
    Byte(UINT8(V >> 8));
  }
  constexpr VOID Le24(UINT32 V) {
    Le16(UINT16(V));
    Byte(UINT8(V >> 16));
  }
  constexpr VOID Le32(UINT32 V) {
    Le16(UINT16(V));
    Le16(UINT16(V >> 16));
  }
};
}  // namespace string_package_detail

// HdrSize and StringInfoOffset of a language's package: the fixed header and
// the zero-terminated tag; the string blocks follow right after it.
constexpr UINTN StringPackageHeaderSize(const MESSAGE_LANGUAGE &Language) {
  return SIZE_OF_EFI_HII_STRING_PACKAGE_HDR + string_package_detail::TagLength(Language.Tag) + 1;
}

// One EFI_HII_SIBT_STRING_UCS2 block per text, then the EFI_HII_SIBT_END block.
constexpr UINTN StringPackageSize(const MESSAGE_LANGUAGE &Language) {
  UINTN Size = StringPackageHeaderSize(Language);
  for (const CHAR16 *Text : Language.Texts) Size += 1 + sizeof(CHAR16) * (string_package_detail::TextLength(Text) + 1);
  return Size + 1;
}

template <UINTN Count>
constexpr UINTN PackageArraySize(const MESSAGE_LANGUAGE (&Languages)[Count]) {
  UINTN Size = PACKAGE_ARRAY_LENGTH_SIZE;
  for (const MESSAGE_LANGUAGE &Language : Languages) Size += StringPackageSize(Language);
  return Size;
}

template <UINTN Size, UINTN Count>
constexpr CONST_BYTES<Size> BuildPackageArray(const MESSAGE_LANGUAGE (&Languages)[Count]) {
  static_assert(Size < (1ull << 32), "the length field is a UINT32");
  CONST_BYTES<Size> Array{};
  string_package_detail::Writer W{Array.Bytes, 0};
  W.Le32(UINT32(Size));
  for (const MESSAGE_LANGUAGE &Language : Languages) {
    const UINTN Start = W.At;
    const UINT32 HeaderSize = UINT32(StringPackageHeaderSize(Language));
    W.Le24(UINT32(StringPackageSize(Language)));
    W.Byte(EFI_HII_PACKAGE_STRINGS);
    W.Le32(HeaderSize);  // HdrSize
    W.Le32(HeaderSize);  // StringInfoOffset
    W.At += sizeof(EFI_HII_STRING_PACKAGE_HDR::LanguageWindow);  // left zero
    W.Le16(STR_LANGUAGE_NAME);
    if (W.At - Start != SIZE_OF_EFI_HII_STRING_PACKAGE_HDR) string_package_detail::WrittenSizeDiffers();
    for (const CHAR8 *C = Language.Tag; *C != 0; ++C) W.Byte(UINT8(*C));
    W.Byte(0);
    for (const CHAR16 *Text : Language.Texts) {
      W.Byte(EFI_HII_SIBT_STRING_UCS2);
      for (const CHAR16 *C = Text; *C != 0; ++C) W.Le16(*C);
      W.Le16(0);
    }
    W.Byte(EFI_HII_SIBT_END);
    if (W.At - Start != StringPackageSize(Language)) string_package_detail::WrittenSizeDiffers();
  }
  if (W.At != Size) string_package_detail::WrittenSizeDiffers();
  return Array;
}
