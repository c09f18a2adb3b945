// Memory for a whole file read from a device, such as a boot image.
#pragma once

#include "core/memory.h"

// From this size on the bytes are taken from pages: on firmware a pool block
// of a megabyte or more costs several times the same pages to allocate and
// free, and below a few pages a page run would mostly hold nothing.
constexpr UINTN FILE_BUFFER_PAGES_FROM = 4 * UINTN(EFI_PAGE_SIZE);

// Both kinds are EfiBootServicesData. Pages tells how Data was allocated, so
// that it goes back with the matching call: FreePages of that many pages, or
// FreePool when it is 0.
struct FILE_BUFFER {
  VOID *Data = nullptr;
  UINTN Pages = 0;
};

// Size bytes, from pages when Size is at least FILE_BUFFER_PAGES_FROM, else
// from pool; Data is NULL when the memory is not there.
FILE_BUFFER FileBufferAlloc(UINTN Size);
// A pool buffer a firmware service allocated for the caller.
FILE_BUFFER FileBufferOfPool(VOID *Pool);
// Releases the buffer with the call that matches its allocation and empties
// the record; an empty record is ignored.
VOID FileBufferFree(FILE_BUFFER *Buffer);
