// CRC32 as UEFI computes it (IEEE 802.3, reflected, init and final xor
// 0xFFFFFFFF), and the header CRC every table carries.
#pragma once

#include "uefi/tables.h"

namespace hostfw {

UINT32 Crc32(const void *data, UINTN size);
// Recomputes hdr.CRC32 over the table's HeaderSize bytes.
void UpdateHeaderCrc(EFI_TABLE_HEADER &hdr);

void InstallByteServices(EFI_BOOT_SERVICES &bs);

}  // namespace hostfw
