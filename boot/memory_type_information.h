// Memory type page counts carried over to the platform's next start.
#pragma once

#include "uefi/base.h"

// One element of the arrays of the memory type information HOB, its
// configuration table and its variable. An array ends with the entry whose Type
// is MEMORY_TYPE_INFORMATION_END; that entry counts in the array's size.
// Firmware that knows the newer memory types ends its arrays with the next
// value instead, so any Type from MEMORY_TYPE_INFORMATION_END up ends an array.
struct MEMORY_TYPE_ENTRY {
  UINT32 Type;
  UINT32 NumberOfPages;
};
static_assert(sizeof(MEMORY_TYPE_ENTRY) == 8);
static_assert(offsetof(MEMORY_TYPE_ENTRY, NumberOfPages) == 4);

constexpr UINT32 MEMORY_TYPE_INFORMATION_END = 15;

// The variable the counts are kept in, under MEMORY_TYPE_INFORMATION_GUID.
constexpr CHAR16 MEMORY_TYPE_INFORMATION_NAME[] = u"MemoryTypeInformation";

// Stores adjusted counts; may reset the platform for an ordinary boot option
// (IsBootCategory TRUE) when the counts changed and the platform allows it.
VOID UpdateMemoryTypeInformation(BOOLEAN IsBootCategory);
