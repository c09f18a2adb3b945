/*
 * Looks up one address in a fresh copy of the firmware's memory map. A first call with size zero
 * learns the space needed, a second fills a pool buffer, and a walk over the entries finds the
 * page range holding the address.
 */
#include "e2e/apps/memory_map.h"

namespace {
constexpr UINT64 kPageSize = 4096;
// Room for the entries that allocating the copy may add to the map.
constexpr UINTN kSpareEntries = 8;
}  // namespace

BOOLEAN MemoryTypeAt(EFI_BOOT_SERVICES *BootServices, EFI_PHYSICAL_ADDRESS Address, UINT32 *Type) {
  UINTN MapSize = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  if (BootServices->GetMemoryMap(&MapSize, nullptr, &Key, &DescriptorSize, &Version) != EFI_BUFFER_TOO_SMALL ||
      DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR))
    return FALSE;
  MapSize += kSpareEntries * DescriptorSize;
  UINT8 *Map = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, MapSize, reinterpret_cast<VOID **>(&Map))))
    return FALSE;
  BOOLEAN Found = FALSE;
  if (!EFI_ERROR(BootServices->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &Key,
                                            &DescriptorSize, &Version))) {
    // Steps by DescriptorSize, which firmware may make larger than the struct, so array indexing
    // could misread entries.
    for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize && !Found; Offset += DescriptorSize) {
      const EFI_MEMORY_DESCRIPTOR *Entry = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Map + Offset);
      // Counting pages avoids overflow in start plus length: 0x5FFF in an entry at 0x4000 is page
      // 1, inside when NumberOfPages is 2.
      if (Address >= Entry->PhysicalStart && (Address - Entry->PhysicalStart) / kPageSize < Entry->NumberOfPages) {
        *Type = Entry->Type;
        Found = TRUE;
      }
    }
  }
  BootServices->FreePool(Map);
  return Found;
}
