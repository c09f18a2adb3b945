// What the test apps report about the firmware's own state, so that a scenario
// can compute what the driver should have made of it:
//   <prefix>boot mode 0x<16 hex digits>               (the PHIT HOB's)
//   <prefix>memory-type hob <hex>|absent              (the HOB's data)
//   <prefix>memory-type table <hex>|absent            (up to its terminator,
//                                                      the first Type >= 15)
//   <prefix><label> <hex> attributes 0x<8 hex>|absent (a variable)
// Prefix is "" or a loader's "<role> ".
#pragma once

#include "uefi/hob.h"
#include "uefi/tables.h"

// The memory type information HOB the firmware handed over, or NULL.
const EFI_HOB_GUID_TYPE *FindMemoryTypeHob(EFI_SYSTEM_TABLE *SystemTable);

VOID ReportBootMode(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Prefix);
VOID ReportMemoryTypeHob(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Prefix);
VOID ReportMemoryTypeTable(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Prefix);
VOID ReportVariableWithAttributes(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Prefix, const CHAR8 *Label,
                                  const CHAR16 *Name, const EFI_GUID *Guid);
