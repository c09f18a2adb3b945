#include "core/file_buffer.h"

#include "core/memory.h"
#include "core/pool.h"
#include "core/services.h"

FILE_BUFFER FileBufferAlloc(UINTN Size) {
  FILE_BUFFER Buffer;
  if (Size < FILE_BUFFER_PAGES_FROM) {
    Buffer.Data = PoolAlloc(Size);
    return Buffer;
  }
  const UINTN Pages = PagesFor(Size);
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Address))) return Buffer;
  // Address 0 would read as no buffer at all.
  if (Address == 0) {
    BootServices->FreePages(Address, Pages);
    return Buffer;
  }
  Buffer.Data = reinterpret_cast<VOID *>(UINTN(Address));
  Buffer.Pages = Pages;
  return Buffer;
}

FILE_BUFFER FileBufferOfPool(VOID *Pool) {
  FILE_BUFFER Buffer;
  Buffer.Data = Pool;
  return Buffer;
}

VOID FileBufferFree(FILE_BUFFER *Buffer) {
  if (Buffer->Data == nullptr) return;
  if (Buffer->Pages != 0)
    BootServices->FreePages(EFI_PHYSICAL_ADDRESS(reinterpret_cast<UINTN>(Buffer->Data)), Buffer->Pages);
  else
    PoolFree(Buffer->Data);
  *Buffer = FILE_BUFFER{};
}
