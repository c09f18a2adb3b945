// Pool memory of type EfiBootServicesData. Every returned buffer belongs to the
// caller; a failure returns NULL and leaves nothing allocated.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

VOID *PoolAlloc(UINTN Size);
VOID *PoolAllocZero(UINTN Size);
VOID *PoolAllocCopy(UINTN Size, const VOID *Source);
VOID *PoolRealloc(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);
EFI_STATUS PoolAllocZeroInto(VOID **Buffer, UINTN Size);
// Frees through the boot service; NULL is ignored.
VOID PoolFree(VOID *Buffer);

// Owns one pool buffer for the length of a scope, so every early return of an
// operation releases what it allocated. Release() hands the buffer on.
template <typename T>
class PoolPtr {
 public:
  PoolPtr() = default;
  explicit PoolPtr(T *p) : Ptr(p) {}
  PoolPtr(const PoolPtr &) = delete;
  PoolPtr &operator=(const PoolPtr &) = delete;
  PoolPtr(PoolPtr &&o) : Ptr(o.Release()) {}
  PoolPtr &operator=(PoolPtr &&o) {
    Reset(o.Release());
    return *this;
  }
  ~PoolPtr() { PoolFree(Ptr); }

  T *Get() const { return Ptr; }
  T *operator->() const { return Ptr; }
  explicit operator bool() const { return Ptr != nullptr; }
  // For out-parameters of services that allocate for the caller.
  T **OutPtr() {
    Reset();
    return &Ptr;
  }
  T *Release() {
    T *p = Ptr;
    Ptr = nullptr;
    return p;
  }
  VOID Reset(T *p = nullptr) {
    if (Ptr != p) PoolFree(Ptr);
    Ptr = p;
  }

 private:
  T *Ptr = nullptr;
};
