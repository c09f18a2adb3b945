// The firmware's memory type information for tests: arrays of {Type, pages}
// entries as its HOB, configuration table and variable carry them, and the
// platform set-up that puts a boot's two arrays in place.
#pragma once

#include <initializer_list>
#include <vector>

#include "uefi/hob.h"

namespace hostfw {

class Platform;

struct MemoryTypeCount {
  UINT32 Type;
  UINT32 Pages;
};

// The entries, then the end entry (type 15, no pages) unless `terminated`
// is false.
std::vector<UINT8> MemoryTypeArray(std::initializer_list<MemoryTypeCount> entries, bool terminated = true);

// A HOB list of a PHIT with `bootMode` and the memory type HOB over
// `previous` (the counts in force for this boot), and the configuration
// table over a platform-lifetime copy of `current` (the pages this boot used).
void InstallMemoryTypeInformation(Platform &platform, EFI_BOOT_MODE bootMode, const std::vector<UINT8> &previous,
                                  const std::vector<UINT8> &current);

}  // namespace hostfw
