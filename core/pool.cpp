/*
 * Wraps the boot services' pool calls so that failure shows as a null pointer, with the zeroing,
 * copying and resizing forms built on PoolAlloc.
 */
#include "core/pool.h"

#include "core/memory.h"
#include "core/services.h"

VOID *PoolAlloc(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

VOID *PoolAllocZero(UINTN Size) {
  VOID *Buffer = PoolAlloc(Size);
  if (Buffer != nullptr && Size != 0) MemZero(Buffer, Size);
  return Buffer;
}

VOID *PoolAllocCopy(UINTN Size, const VOID *Source) {
  VOID *Buffer = PoolAlloc(Size);
  if (Buffer != nullptr && Size != 0) MemCopy(Buffer, Source, Size);
  return Buffer;
}

// The old buffer is freed only once the new one exists, so after a failure it is still valid and
// still the caller's. Growing from 8 to 12 bytes copies 8 and leaves the last 4 zero.
VOID *PoolRealloc(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  VOID *Buffer = PoolAllocZero(NewSize);
  if (Buffer == nullptr) return nullptr;
  if (OldBuffer != nullptr) {
    MemCopy(Buffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    PoolFree(OldBuffer);
  }
  return Buffer;
}

EFI_STATUS PoolAllocZeroInto(VOID **Buffer, UINTN Size) {
  // *Buffer must start out null, so a pointer still in use is not overwritten.
  if (Buffer == nullptr || *Buffer != nullptr || Size == 0) return EFI_INVALID_PARAMETER;
  *Buffer = PoolAllocZero(Size);
  return *Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

VOID PoolFree(VOID *Buffer) {
  if (Buffer != nullptr) BootServices->FreePool(Buffer);
}
