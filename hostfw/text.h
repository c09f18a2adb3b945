// Text and byte helpers shared by the simulated platform and the tests that
// drive it: UCS-2 strings the driver passes, GUIDs in registry form, and the
// little-endian byte images tests store in variables.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/base.h"

namespace hostfw {

// Longest string the platform reads from a driver-supplied pointer; a longer
// one is treated as unterminated.
constexpr size_t kMaxDriverString = 4096;

// The characters before the terminator, at most kMaxDriverString of them.
// Sets *terminated (when given) to whether a terminator was found in that range.
std::u16string ReadDriverString(const CHAR16 *s, bool *terminated = nullptr);

// Lossy narrowing for logs and call summaries: non-ASCII becomes '?'.
std::string Narrow(std::u16string_view s);
std::string Narrow(const CHAR16 *s);  // "(null)" for NULL

// "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
std::string GuidText(const EFI_GUID &g);

// Bytes of a UCS-2 string, with its terminator unless told otherwise.
std::vector<UINT8> U16Bytes(std::u16string_view s, bool terminator = true);
// Little-endian UINT16 array, e.g. a BootOrder value.
std::vector<UINT8> Le16Bytes(std::initializer_list<UINT16> values);
std::vector<UINT16> Le16Values(const std::vector<UINT8> &bytes);

}  // namespace hostfw
