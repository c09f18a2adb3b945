// BOOT_LOAD_OPTION: the in-memory form of a UEFI load option, the one currency
// of the boot path.
#pragma once

#include "uefi/protocols/device_path.h"
#include "uefi/status.h"

constexpr UINTN LOAD_OPTION_NUMBER_UNASSIGNED = 0x10000;

typedef UINT32 LOAD_OPTION_TYPE;
constexpr LOAD_OPTION_TYPE LOAD_OPTION_TYPE_DRIVER = 0;
constexpr LOAD_OPTION_TYPE LOAD_OPTION_TYPE_SYSPREP = 1;
constexpr LOAD_OPTION_TYPE LOAD_OPTION_TYPE_BOOT = 2;
constexpr LOAD_OPTION_TYPE LOAD_OPTION_TYPE_PLATFORM_RECOVERY = 3;
constexpr LOAD_OPTION_TYPE LOAD_OPTION_TYPE_COUNT = 4;

constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001;
constexpr UINT32 LOAD_OPTION_CATEGORY = 0x00001F00;
constexpr UINT32 LOAD_OPTION_CATEGORY_BOOT = 0x00000000;

// "ZEVL" in memory order, first byte lowest.
constexpr UINT32 LOAD_OPTION_VENDOR_SIGNATURE = UINT32('Z') | UINT32('E') << 8 | UINT32('V') << 16 | UINT32('L') << 24;

struct LOAD_OPTION_VENDOR_TAG {
  UINT32 VendorAttributes;
  UINT32 Signature;
};
static_assert(sizeof(LOAD_OPTION_VENDOR_TAG) == 8);

struct BOOT_LOAD_OPTION {
  UINTN OptionNumber;
  LOAD_OPTION_TYPE OptionType;
  UINT32 Attributes;
  CHAR16 *Description;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  UINT8 *OptionalData;
  UINT32 OptionalDataSize;
  LOAD_OPTION_VENDOR_TAG VendorTag;
  EFI_STATUS BootStatus;
  CHAR16 *ExitData;
  UINTN ExitDataSize;
};

// Variable-name prefix and order-list name of each type, indexed by the type.
extern const CHAR16 *const LoadOptionTypeNames[LOAD_OPTION_TYPE_COUNT];
extern const CHAR16 *const LoadOptionOrderNames[LOAD_OPTION_TYPE_COUNT];

// Fills the record with its own copies of Description, FilePath and
// OptionalData. A FilePath that is not a well-formed device path leaves the
// record's FilePath NULL (users must test it); exhausted pool gives
// EFI_OUT_OF_RESOURCES with the record untouched and nothing allocated.
EFI_STATUS InitializeLoadOption(BOOT_LOAD_OPTION *Option, UINTN OptionNumber, LOAD_OPTION_TYPE OptionType,
                                UINT32 Attributes, const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                const UINT8 *OptionalData, UINT32 OptionalDataSize,
                                const LOAD_OPTION_VENDOR_TAG *VendorTag);
EFI_STATUS FreeLoadOption(BOOT_LOAD_OPTION *Option);
EFI_STATUS FreeLoadOptions(BOOT_LOAD_OPTION *Options, UINTN Count);
