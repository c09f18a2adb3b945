// Image bytes as a disk, a network server or a firmware volume delivers them:
// the acceptance test reads only inside the buffer and accepts exactly the EFI
// applications the PE/COFF fields describe, checked against a reading of
// those fields in 64-bit arithmetic.
#include <cstdint>
#include <vector>

#include "devpath/image_retrieval.h"
#include "fuzz/fuzz_platform.h"

namespace {

uint64_t Le(const std::vector<uint8_t> &B, uint64_t At, int Width) {
  uint64_t V = 0;
  for (int i = Width - 1; i >= 0; --i) V = V << 8 | B[At + i];
  return V;
}

bool IsEfiApplication(const std::vector<uint8_t> &B) {
  if (B.size() < 64 || Le(B, 0, 2) != 0x5A4D) return false;
  const uint64_t Pe = Le(B, 0x3C, 4);
  if (Pe + 0x108 > B.size()) return false;
  const uint64_t Magic = Le(B, Pe + 0x18, 2);
  return Le(B, Pe, 4) == 0x4550 && (Magic == 0x10B || Magic == 0x20B) && Le(B, Pe + 0x5C, 2) == 10;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::vector<uint8_t> Image(Data, Data + Size);
  const BOOLEAN Accepted = IsBootableImage(Image.empty() ? nullptr : Image.data(), Image.size());
  fuzz::Require((Accepted != FALSE) == IsEfiApplication(Image), "accepted exactly the EFI applications");
  return 0;
}
