// A load option as a UEFI variable: its name (Boot####, Driver####, ...) and
// its bytes, the UEFI EFI_LOAD_OPTION followed by an 8-byte vendor trailer
// that carries the record's LOAD_OPTION_VENDOR_TAG.
#pragma once

#include "loadopt/load_option.h"

// "PlatformRecovery" and four digits, and the terminator.
constexpr UINTN LOAD_OPTION_NAME_CHARS = 21;

// Writes the type's name prefix and the number as four upper-case hex digits.
// FALSE (and an empty name) when the type is 4 or more or the number does not
// fit four digits, so a record's fields can be passed as they are.
BOOLEAN FormatLoadOptionVariableName(CHAR16 *Buffer, LOAD_OPTION_TYPE OptionType, UINTN OptionNumber);

// Stores the record under its OptionNumber. EFI_INVALID_PARAMETER for an
// unassigned or unformattable number, a type of 4 or more, or a FilePath
// that is missing, malformed or too long for the 16-bit length field;
// EFI_OUT_OF_RESOURCES when the bytes cannot be built (nothing is written);
// otherwise the status of SetVariable.
EFI_STATUS WriteLoadOptionVariable(const BOOT_LOAD_OPTION *Option);

// Splits a name into type and number; either out pointer may be NULL.
BOOLEAN ParseLoadOptionVariableName(const CHAR16 *VariableName, LOAD_OPTION_TYPE *OptionType, UINT16 *OptionNumber);

// Whether Size bytes at Data hold a description and a path list that stay
// within the data.
BOOLEAN IsValidLoadOptionVariable(const VOID *Data, UINTN Size);

// A load option variable's fields read in place: the pointers lie in the
// variable's bytes and are valid as long as those are. OptionalData is NULL
// when the option has none.
struct LOAD_OPTION_VARIABLE_FIELDS {
  UINT32 Attributes;
  const CHAR16 *Description;
  const EFI_DEVICE_PATH_PROTOCOL *FilePath;
  const UINT8 *OptionalData;
  UINT32 OptionalDataSize;
  BOOLEAN HasVendorTag;
  LOAD_OPTION_VENDOR_TAG VendorTag;
};

// What ParseLoadOptionVariable and ReadLoadOptionVariable answer for bytes
// that are not a load option. It is the one outcome that proves a stored
// option unusable, so ReadLoadOptionVariable never passes it on from a
// firmware service: a caller deleting options on it deletes none the
// firmware merely failed to read.
constexpr EFI_STATUS LOAD_OPTION_INVALID = EFI_INVALID_PARAMETER;

// Splits Size bytes of a variable into its fields without copying them;
// LOAD_OPTION_INVALID for NULL data or bytes that are not a load option. A
// FilePath that is not a well-formed device path is passed on as it is: a
// record made from the fields keeps none.
EFI_STATUS ParseLoadOptionVariable(const VOID *Data, UINTN Size, LOAD_OPTION_VARIABLE_FIELDS *Fields);

// Fills the caller's record from the named variable; the record is written
// only on success. Results a caller must tell apart:
//   EFI_NOT_FOUND          the variable does not exist;
//   LOAD_OPTION_INVALID    (EFI_INVALID_PARAMETER) its bytes are not a load
//                          option, or a NULL argument or unparsable name;
//   anything else          the variable could not be read (no pool for the
//                          copy, a device error, ...): it says nothing about
//                          whether the stored option is valid. The
//                          firmware's own EFI_INVALID_PARAMETER on the read
//                          comes back as EFI_DEVICE_ERROR.
EFI_STATUS ReadLoadOptionVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, BOOT_LOAD_OPTION *Option);
