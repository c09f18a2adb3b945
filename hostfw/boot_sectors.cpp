#include "hostfw/boot_sectors.h"

#include <cstring>

namespace hostfw {

std::vector<UINT8> BitLockerBootSector() {
  std::vector<UINT8> s(512, 0);
  const UINT8 jump[] = {0xEB, 0x58, 0x90};
  std::memcpy(&s[0], jump, sizeof jump);
  std::memcpy(&s[3], "-FVE-FS-", 8);
  s[12] = 0x02;  // 512 bytes per sector
  s[13] = 0x08;  // sectors per cluster
  s[21] = 0xF8;  // fixed disk
  s[24] = 0x3F;  // sectors per track
  s[29] = 0x08;  // hidden sectors: 2048
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

}  // namespace hostfw
