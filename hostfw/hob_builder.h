// Builds a PI HOB list for a test: a PHIT with a boot mode, GUID-extension
// HOBs with data, raw HOBs with any header (fault tests), closed by an end HOB.
// Install it with platform.configTables.InstallHobList(builder).
#pragma once

#include <vector>

#include "uefi/hob.h"

namespace hostfw {

class HobListBuilder {
 public:
  HobListBuilder &Phit(EFI_BOOT_MODE bootMode);
  // Data zero-padded so the HOB length stays a multiple of 8.
  HobListBuilder &GuidHob(const EFI_GUID &name, const std::vector<UINT8> &data);
  // A HOB whose HobLength field states `hobLength` whatever the bytes that
  // follow (the body, zero-padded to 8): for lists a walker must not trust.
  HobListBuilder &RawHob(UINT16 type, UINT16 hobLength, const std::vector<UINT8> &body = {});

  // The list with its end HOB appended.
  std::vector<UINT8> Bytes() const;
  // Offset of the end HOB in Bytes().
  size_t EndOffset() const { return bytes_.size(); }

 private:
  void Header(UINT16 type, UINT16 length);
  void Pad();

  std::vector<UINT8> bytes_;
};

}  // namespace hostfw
