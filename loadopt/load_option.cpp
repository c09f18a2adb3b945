#include "loadopt/load_option.h"

#include "core/pool.h"
#include "devpath/device_path.h"

const CHAR16 *const LoadOptionTypeNames[LOAD_OPTION_TYPE_COUNT] = {u"Driver", u"SysPrep", u"Boot", u"PlatformRecovery"};
const CHAR16 *const LoadOptionOrderNames[LOAD_OPTION_TYPE_COUNT] = {u"DriverOrder", u"SysPrepOrder", u"BootOrder",
                                                                    nullptr};

EFI_STATUS InitializeLoadOption(BOOT_LOAD_OPTION *Option, UINTN OptionNumber, LOAD_OPTION_TYPE OptionType,
                                UINT32 Attributes, const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                const UINT8 *OptionalData, UINT32 OptionalDataSize,
                                const LOAD_OPTION_VENDOR_TAG *VendorTag) {
  if (Option == nullptr || Description == nullptr || FilePath == nullptr) return EFI_INVALID_PARAMETER;
  if ((OptionalData == nullptr) != (OptionalDataSize == 0)) return EFI_INVALID_PARAMETER;
  if (OptionType >= LOAD_OPTION_TYPE_COUNT) return EFI_INVALID_PARAMETER;

  // Copies first, so running out of pool leaves the record as it was and
  // nothing allocated: a caller can tell "could not read" from "invalid".
  PoolPtr<CHAR16> DescriptionCopy(static_cast<CHAR16 *>(PoolAllocCopy(WStrSize(Description), Description)));
  if (!DescriptionCopy) return EFI_OUT_OF_RESOURCES;
  // A malformed path has size 0 and is not copied: the record is kept with a
  // NULL FilePath, which its users refuse to boot or compare.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> PathCopy;
  if (const UINTN PathSize = DevPathSize(FilePath)) {
    PathCopy.Reset(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(PathSize, FilePath)));
    if (!PathCopy) return EFI_OUT_OF_RESOURCES;
  }
  PoolPtr<UINT8> DataCopy;
  if (OptionalData != nullptr) {
    DataCopy.Reset(static_cast<UINT8 *>(PoolAllocCopy(OptionalDataSize, OptionalData)));
    if (!DataCopy) return EFI_OUT_OF_RESOURCES;
  }

  // The tag may be the record's own: read it before the record is cleared.
  const UINT32 VendorAttributes = VendorTag != nullptr ? VendorTag->VendorAttributes : 0;
  MemZero(Option, sizeof *Option);
  Option->OptionNumber = OptionNumber;
  Option->OptionType = OptionType;
  Option->Attributes = Attributes;
  Option->Description = DescriptionCopy.Release();
  Option->FilePath = PathCopy.Release();
  Option->OptionalData = DataCopy.Release();
  Option->OptionalDataSize = Option->OptionalData != nullptr ? OptionalDataSize : 0;
  Option->VendorTag.VendorAttributes = VendorAttributes;
  Option->VendorTag.Signature = LOAD_OPTION_VENDOR_SIGNATURE;
  return EFI_SUCCESS;
}

EFI_STATUS FreeLoadOption(BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return EFI_NOT_FOUND;
  PoolFree(Option->Description);
  Option->Description = nullptr;
  PoolFree(Option->FilePath);
  Option->FilePath = nullptr;
  PoolFree(Option->OptionalData);
  Option->OptionalData = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS FreeLoadOptions(BOOT_LOAD_OPTION *Options, UINTN Count) {
  if (Options == nullptr) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < Count; ++i) FreeLoadOption(&Options[i]);
  PoolFree(Options);
  return EFI_SUCCESS;
}
