// Sector images for the disks of a test.
#pragma once

#include <vector>

#include "uefi/base.h"

namespace hostfw {

// A 512-byte BitLocker volume header: OEM name "-FVE-FS-", the FAT geometry
// fields BitLocker leaves zero, and the few it fills (bytes per sector,
// sectors per cluster, media descriptor, sectors per track, hidden sectors).
// The partition-entry area (bytes 446-509) is zero.
std::vector<UINT8> BitLockerBootSector();

}  // namespace hostfw
