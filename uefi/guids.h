// GUIDs of the UEFI standard and of the firmware's own conventions that name
// no protocol: variable namespaces, event groups, tables and data types.
#pragma once

#include "uefi/base.h"

// Namespace of the architectural variables (BootOrder, Boot####, BootCurrent,
// BootNext, PlatformLang, SecureBoot).
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");

constexpr EFI_GUID EFI_EVENT_GROUP_READY_TO_BOOT = MakeGuid("7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B");

// The firmware's memory type information: its configuration table, its HOB and
// its "MemoryTypeInformation" variable all carry this GUID.
constexpr EFI_GUID MEMORY_TYPE_INFORMATION_GUID = MakeGuid("4C19049F-4137-4DD3-9C10-8B97A83FFDFA");

// The firmware boot manager's "HDDP" variable, the cache of expanded partition
// short forms; sharing its namespace keeps one cache for both boot managers.
constexpr EFI_GUID HDDP_VARIABLE_GUID = MakeGuid("FAB7E9E1-39DD-4F2B-8408-E20E906CB6DE");

// Status code data type of a failed variable write, as the firmware's status
// code listeners know it.
constexpr EFI_GUID VARIABLE_WRITE_FAILURE_DATA_GUID = MakeGuid("F6EE6DBB-D67F-4EA0-8B96-6A71B19D84AD");
