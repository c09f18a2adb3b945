// Boot#### names and bytes as another operating system may have written them:
// the name parser, the validity test, and the read into a record, whose
// record must then store and read back unchanged.
#include <cstring>

#include "core/memory.h"
#include "devpath/device_path.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "loadopt/load_option_variable.h"
#include "uefi/guids.h"

namespace {

void CheckName(std::u16string Name) {
  const CHAR16 *Text = reinterpret_cast<const CHAR16 *>(Name.c_str());
  LOAD_OPTION_TYPE Type = 0;
  UINT16 Number = 0;
  if (!ParseLoadOptionVariableName(Text, &Type, &Number)) return;
  // Whatever prefix form was accepted, the number is the last four digits.
  CHAR16 Formatted[LOAD_OPTION_NAME_CHARS];
  fuzz::Require(FormatLoadOptionVariableName(Formatted, Type, Number), "a parsed name formats again");
  const size_t Length = Name.find(u'\0') == std::u16string::npos ? Name.size() : Name.find(u'\0');
  fuzz::Require(Length > 4, "a parsed name has a prefix");
  const size_t FormattedLength = WStrSize(Formatted) / 2 - 1;
  fuzz::Require(std::memcmp(Formatted + FormattedLength - 4, Text + Length - 4, 8) == 0, "digits survive");
}

bool SameRecord(const BOOT_LOAD_OPTION &A, const BOOT_LOAD_OPTION &B) {
  return A.Attributes == B.Attributes && WStrCompare(A.Description, B.Description) == 0 &&
         DevPathSize(A.FilePath) == DevPathSize(B.FilePath) &&
         MemCompare(A.FilePath, B.FilePath, DevPathSize(A.FilePath)) == 0 && A.OptionalDataSize == B.OptionalDataSize &&
         MemCompare(A.OptionalData, B.OptionalData, A.OptionalDataSize) == 0 &&
         A.VendorTag.VendorAttributes == B.VendorTag.VendorAttributes && A.VendorTag.Signature == B.VendorTag.Signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  CheckName(In.Text16());
  const std::vector<uint8_t> Bytes = In.Rest();

  // The test on exactly the stored bytes, nothing readable after them.
  const BOOLEAN Valid = IsValidLoadOptionVariable(Bytes.empty() ? nullptr : Bytes.data(), Bytes.size());

  fuzz::FuzzPlatform Fuzz;
  Fuzz.SetVariable(u"Boot0001", EFI_GLOBAL_VARIABLE, hostfw::kNvBsRt, Bytes);
  BOOT_LOAD_OPTION Option = {};
  const EFI_STATUS Status = ReadLoadOptionVariable(u"Boot0001", &EFI_GLOBAL_VARIABLE, &Option);
  fuzz::Require((Status == EFI_SUCCESS) == (Valid != FALSE), "read succeeds exactly for valid bytes");
  if (Status != EFI_SUCCESS) {
    fuzz::Require(Status == (Bytes.empty() ? EFI_NOT_FOUND : LOAD_OPTION_INVALID), "invalid bytes read as invalid");
    return 0;
  }
  fuzz::Require(Option.OptionNumber == 1 && Option.OptionType == LOAD_OPTION_TYPE_BOOT, "number and type from name");
  fuzz::Require(Option.OptionalDataSize <= Bytes.size(), "optional data within the variable");
  fuzz::Require(Option.VendorTag.Signature == LOAD_OPTION_VENDOR_SIGNATURE, "record carries the signature");

  // A record with a usable path stores and reads back as itself.
  if (Option.FilePath != nullptr) {
    Option.OptionNumber = 2;
    fuzz::Require(WriteLoadOptionVariable(&Option) == EFI_SUCCESS, "a read record can be stored");
    BOOT_LOAD_OPTION Again = {};
    fuzz::Require(ReadLoadOptionVariable(u"Boot0002", &EFI_GLOBAL_VARIABLE, &Again) == EFI_SUCCESS,
                  "a stored record reads back");
    fuzz::Require(SameRecord(Option, Again), "the round trip keeps every field");
    FreeLoadOption(&Again);
  }
  FreeLoadOption(&Option);
  return 0;
}
