/*
 * Encodes memory type counts as little-endian bytes and publishes one such array as a HOB and
 * another as a configuration table.
 */
#include "hostfw/memory_types.h"

#include "hostfw/hob_builder.h"
#include "hostfw/platform.h"
#include "uefi/guids.h"

namespace hostfw {

std::vector<UINT8> MemoryTypeArray(std::initializer_list<MemoryTypeCount> entries, bool terminated) {
  std::vector<UINT8> bytes;
  // Writes the low byte first: 0x1234 becomes 34 12 00 00, so each entry takes 8 bytes.
  auto put = [&](UINT32 v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(UINT8(v >> (8 * i)));
  };
  for (const MemoryTypeCount &e : entries) {
    put(e.Type);
    put(e.Pages);
  }
  if (terminated) {
    put(15);
    put(0);
  }
  return bytes;
}

void InstallMemoryTypeInformation(Platform &platform, EFI_BOOT_MODE bootMode, const std::vector<UINT8> &previous,
                                  const std::vector<UINT8> &current) {
  platform.InstallHobList(HobListBuilder().Phit(bootMode).GuidHob(MEMORY_TYPE_INFORMATION_GUID, previous));
  // Own keeps the copy that the table points to.
  platform.AddConfigurationTable(MEMORY_TYPE_INFORMATION_GUID, platform.handles.Own(current));
}

}  // namespace hostfw
