/*
 * Decides whether a write to a global variable would be accepted, by looking the name up in a
 * fixed table and testing the write against the rule found. CheckGlobalVariable drives it: RuleFor
 * picks the row, then the attributes must equal the row's and ShapeFits must accept the bytes.
 * Nothing is stored here, so calls may come in any order, and storing is left to the caller after
 * EFI_SUCCESS.
 */
#include "hostfw/global_variables.h"

#include <cstring>

namespace hostfw {
namespace {

constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBsRtAttrs = EFI_VARIABLE_NON_VOLATILE | kBsRt;
constexpr UINT32 kAuthenticated = kNvBsRtAttrs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

enum class Shape {
  Any,          // at least one byte
  Exact,        // exactly Size bytes
  EvenList,     // a list of UINT16
  LoadOption,   // an EFI_LOAD_OPTION whose parts lie within the data
  AsciiString,  // a NUL-terminated ASCII string
};

struct Rule {
  std::u16string_view Name;  // a trailing "####" stands for four upper-case hex digits
  UINT32 Attributes;
  Shape Form;
  UINTN Size;
  // Kept by the firmware's own security code; SetVariable cannot write them.
  bool ReadOnly;
};

// A name that fits no row is refused outright, so accepting another variable means adding a row.
// No name fits two rows, so their order does not affect the result. Size counts only for
// Shape::Exact and is 0 elsewhere.
constexpr Rule kRules[] = {
    {u"Boot####", kNvBsRtAttrs, Shape::LoadOption, 0, false},
    {u"Driver####", kNvBsRtAttrs, Shape::LoadOption, 0, false},
    {u"SysPrep####", kNvBsRtAttrs, Shape::LoadOption, 0, false},
    {u"PlatformRecovery####", kBsRt, Shape::LoadOption, 0, false},
    {u"Key####", kNvBsRtAttrs, Shape::Any, 0, false},
    {u"BootOrder", kNvBsRtAttrs, Shape::EvenList, 0, false},
    {u"DriverOrder", kNvBsRtAttrs, Shape::EvenList, 0, false},
    {u"SysPrepOrder", kNvBsRtAttrs, Shape::EvenList, 0, false},
    {u"BootNext", kNvBsRtAttrs, Shape::Exact, 2, false},
    {u"BootCurrent", kBsRt, Shape::Exact, 2, false},
    {u"Timeout", kNvBsRtAttrs, Shape::Exact, 2, false},
    {u"PlatformLang", kNvBsRtAttrs, Shape::Any, 0, false},
    {u"Lang", kNvBsRtAttrs, Shape::Any, 0, false},
    {u"PlatformLangCodes", kBsRt, Shape::AsciiString, 0, false},
    {u"LangCodes", kBsRt, Shape::AsciiString, 0, false},
    {u"ConIn", kNvBsRtAttrs, Shape::Any, 0, false},
    {u"ConOut", kNvBsRtAttrs, Shape::Any, 0, false},
    {u"ErrOut", kNvBsRtAttrs, Shape::Any, 0, false},
    {u"ConInDev", kBsRt, Shape::Any, 0, false},
    {u"ConOutDev", kBsRt, Shape::Any, 0, false},
    {u"ErrOutDev", kBsRt, Shape::Any, 0, false},
    {u"BootOptionSupport", kBsRt, Shape::Exact, 4, false},
    {u"OsIndications", kNvBsRtAttrs, Shape::Exact, 8, false},
    {u"OsIndicationsSupported", kBsRt, Shape::Exact, 8, false},
    {u"HwErrRecSupport", kNvBsRtAttrs, Shape::Exact, 2, false},
    {u"SecureBoot", kBsRt, Shape::Exact, 1, true},
    {u"SetupMode", kBsRt, Shape::Exact, 1, true},
    {u"AuditMode", kBsRt, Shape::Exact, 1, true},
    {u"DeployedMode", kBsRt, Shape::Exact, 1, true},
    {u"VendorKeys", kBsRt, Shape::Exact, 1, true},
    {u"SignatureSupport", kBsRt, Shape::Any, 0, true},
    {u"PKDefault", kBsRt, Shape::Any, 0, false},
    {u"KEKDefault", kBsRt, Shape::Any, 0, false},
    {u"dbDefault", kBsRt, Shape::Any, 0, false},
    {u"dbxDefault", kBsRt, Shape::Any, 0, false},
    {u"dbtDefault", kBsRt, Shape::Any, 0, false},
    {u"dbrDefault", kBsRt, Shape::Any, 0, false},
    {u"PK", kAuthenticated, Shape::Any, 0, false},
    {u"KEK", kAuthenticated, Shape::Any, 0, false},
    {u"OsRecoveryOrder", kAuthenticated, Shape::Any, 0, false},
};

bool IsUpperHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

// Without a trailing "####" the names must be identical, case included. With it, "Boot001A" fits
// "Boot####", but "Boot001a" and "Boot1" do not.
bool Matches(std::u16string_view pattern, std::u16string_view name) {
  constexpr std::u16string_view kNumber = u"####";
  if (!pattern.ends_with(kNumber)) return pattern == name;
  const std::u16string_view prefix = pattern.substr(0, pattern.size() - kNumber.size());
  if (name.size() != pattern.size() || !name.starts_with(prefix)) return false;
  for (char16_t c : name.substr(prefix.size()))
    if (!IsUpperHex(c)) return false;
  return true;
}

// BootNext has the length and prefix of "Boot####", but N is no hex digit, so the search goes on
// to its own row.
const Rule *RuleFor(std::u16string_view name) {
  for (const Rule &r : kRules)
    if (Matches(r.Name, name)) return &r;
  return nullptr;
}

// Attributes (4), FilePathListLength (2), a terminated description, then
// FilePathListLength bytes of path, all within the data.
bool LoadOptionFits(const UINT8 *data, UINTN size) {
  constexpr UINTN kFixed = 6;
  if (size < kFixed + 2) return false;
  const UINTN pathLength = UINTN(data[4]) | UINTN(data[5]) << 8;
  UINTN end = kFixed;
  for (;; end += 2) {
    // Tested before each read, so a description without a terminator, or an odd byte at the end,
    // is refused instead of being read past the data.
    if (end + 2 > size) return false;
    if (data[end] == 0 && data[end + 1] == 0) break;
  }
  // The loop left end + 2 at or below size, so the subtraction cannot wrap. With a one-letter
  // description end is 8, so a 14-byte option has room for 4 bytes of path. Bytes left over after
  // the path are allowed.
  return pathLength <= size - (end + 2);
}

bool ShapeFits(const Rule &rule, const UINT8 *data, UINTN size) {
  switch (rule.Form) {
    case Shape::Any:
      return size > 0;
    case Shape::Exact:
      return size == rule.Size;
    case Shape::EvenList:
      // An empty list passes too, since 0 is even.
      return size % 2 == 0;
    case Shape::LoadOption:
      return LoadOptionFits(data, size);
    case Shape::AsciiString:
      // The first NUL must also be the last byte: "en" plus its NUL passes at size 3, while a NUL
      // in the middle is refused.
      return size > 0 && std::memchr(data, 0, size) == data + size - 1;
  }
  return false;
}

}  // namespace

EFI_STATUS CheckGlobalVariable(std::u16string_view name, UINT32 attributes, const UINT8 *data, UINTN size,
                               bool deletes, GlobalWriter writer) {
  const Rule *rule = RuleFor(name);
  if (rule == nullptr) return EFI_INVALID_PARAMETER;
  if (rule->ReadOnly && writer == GlobalWriter::Caller) return EFI_WRITE_PROTECTED;
  // Unknown names and, for a Caller, read-only ones are already refused by now. Any other delete
  // passes without a look at attributes or data.
  if (deletes) return EFI_SUCCESS;
  // The attributes must be equal, not merely include the required bits: BootCurrent with the
  // non-volatile bit added is refused.
  if (attributes != rule->Attributes || !ShapeFits(*rule, data, size)) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

}  // namespace hostfw
