// A self-encrypting drive for the cold-reset gate: a new handle with a vendor
// device path, a small all-zero Block I/O medium and
// EFI_STORAGE_SECURITY_COMMAND_PROTOCOL. It answers security protocol 0x00
// (supported protocols 0x00 and 0x01) and TCG Level 0 Discovery (protocol
// 0x01, ComID 0x0001) with TPer, Locking (flags from the configuration) and
// Opal SSC 2.00 descriptors. Every receive prints
//   storage-security ReceiveData protocol <p> specific 0x<field as passed>
//   size <n> timeout <t> -> 0x<status>
#pragma once

#include "uefi/tables.h"

EFI_STATUS InstallStorageSecurityDevice(EFI_BOOT_SERVICES *BootServices);
