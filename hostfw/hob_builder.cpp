/*
 * Builds a HOB list as raw bytes: the chained calls each append one block, and Bytes returns the
 * list closed by an end block.
 */
#include "hostfw/hob_builder.h"

#include <cstring>

namespace hostfw {

void HobListBuilder::Header(UINT16 type, UINT16 length) {
  EFI_HOB_GENERIC_HEADER h{type, length, 0};
  const auto *p = reinterpret_cast<const UINT8 *>(&h);
  bytes_.insert(bytes_.end(), p, p + sizeof h);
}

void HobListBuilder::Pad() {
  while (bytes_.size() % 8 != 0) bytes_.push_back(0);
}

HobListBuilder &HobListBuilder::Phit(EFI_BOOT_MODE bootMode) {
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  // The fields not set here stay zero.
  phit.Header = {EFI_HOB_TYPE_HANDOFF, UINT16(sizeof phit), 0};
  phit.Version = 9;
  phit.BootMode = bootMode;
  const auto *p = reinterpret_cast<const UINT8 *>(&phit);
  bytes_.insert(bytes_.end(), p, p + sizeof phit);
  return *this;
}

HobListBuilder &HobListBuilder::GuidHob(const EFI_GUID &name, const std::vector<UINT8> &data) {
  // Rounds up to a multiple of eight, to agree with Pad: 5 data bytes give 24 + 5 = 29, so the
  // length is 32 and Pad adds 3 zeros.
  const size_t length = (sizeof(EFI_HOB_GUID_TYPE) + data.size() + 7) / 8 * 8;
  Header(EFI_HOB_TYPE_GUID_EXTENSION, UINT16(length));
  const auto *g = reinterpret_cast<const UINT8 *>(&name);
  bytes_.insert(bytes_.end(), g, g + sizeof name);
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  Pad();
  return *this;
}

HobListBuilder &HobListBuilder::RawHob(UINT16 type, UINT16 hobLength, const std::vector<UINT8> &body) {
  // The length is written as given and not compared with the body, so a test can make the two
  // disagree.
  Header(type, hobLength);
  bytes_.insert(bytes_.end(), body.begin(), body.end());
  Pad();
  return *this;
}

std::vector<UINT8> HobListBuilder::Bytes() const {
  // The end block goes onto a copy, so the builder can be extended and read again.
  HobListBuilder copy = *this;
  copy.Header(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  return copy.bytes_;
}

}  // namespace hostfw
