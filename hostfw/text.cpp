/*
 * Converts between the 16-bit strings, GUIDs and byte arrays of firmware interfaces and the plain
 * text and values that logs and tests use, keeping no state between calls.
 */
#include "hostfw/text.h"

#include <cstdio>

namespace hostfw {

// Looks at no more than 4096 positions, terminator included, so the longest string that counts as
// terminated has 4095 characters. Null gives an empty string with *terminated false.
std::u16string ReadDriverString(const CHAR16 *s, bool *terminated) {
  std::u16string out;
  bool ended = false;
  if (s != nullptr) {
    for (size_t i = 0; i < kMaxDriverString; ++i) {
      if (s[i] == 0) {
        ended = true;
        break;
      }
      out.push_back(s[i]);
    }
  }
  if (terminated != nullptr) *terminated = ended;
  return out;
}

std::string Narrow(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  // Line breaks survive, but a tab becomes '?' like the other control characters.
  for (char16_t c : s) out.push_back(c >= 0x20 && c < 0x7F ? char(c) : (c == u'\n' || c == u'\r' ? char(c) : '?'));
  return out;
}

std::string Narrow(const CHAR16 *s) { return s == nullptr ? "(null)" : Narrow(ReadDriverString(s)); }

std::string GuidText(const EFI_GUID &g) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::vector<UINT8> U16Bytes(std::u16string_view s, bool terminator) {
  std::vector<UINT8> out;
  for (char16_t c : s) {
    out.push_back(UINT8(c));
    out.push_back(UINT8(c >> 8));
  }
  if (terminator) out.insert(out.end(), {0, 0});
  return out;
}

std::vector<UINT8> Le16Bytes(std::initializer_list<UINT16> values) {
  std::vector<UINT8> out;
  for (UINT16 v : values) {
    out.push_back(UINT8(v));
    out.push_back(UINT8(v >> 8));
  }
  return out;
}

std::vector<UINT16> Le16Values(const std::vector<UINT8> &bytes) {
  std::vector<UINT16> out;
  // The i + 1 bound drops an odd last byte: 01 00 02 gives just 0x0001.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(UINT16(bytes[i] | (bytes[i + 1] << 8)));
  return out;
}

}  // namespace hostfw
