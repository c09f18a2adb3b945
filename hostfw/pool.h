// Accounted pool and page memory. Every block the driver (or a service on its
// behalf) allocates is tracked by address with its size and memory type, so a
// test can see leaks, double frees and frees of foreign pointers. Freed blocks
// stay mapped and filled with kFreedByte until the platform goes away, which
// makes a use after free read poison instead of live data.
//
// Pool blocks are 8 mod 16, as the stock firmware hands them out: UEFI
// promises 8-byte alignment and nothing more. Guard bytes (kGuardByte) sit
// before and after every block; FreePool, FreePages and the end of the
// platform fail the test when one was overwritten, so an overrun shows in
// runs without AddressSanitizer too.
#pragma once

#include <map>
#include <vector>

#include "uefi/tables.h"

namespace hostfw {

constexpr UINT8 kFreshByte = 0x5A;  // a new block's contents: never zero by luck
constexpr UINT8 kFreedByte = 0xAF;
constexpr UINT8 kGuardByte = 0xC3;
constexpr UINTN kPoolAlignment = 8;  // and never 16
constexpr UINTN kGuardSize = 16;     // at least, after each block

// Under AddressSanitizer the guard bytes are poisoned too: a write into them
// is reported where it happens, before any check at free could see it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTFW_GUARDS_POISONED 1
#endif
#endif
#ifdef HOSTFW_GUARDS_POISONED
constexpr bool kGuardsPoisoned = true;
#else
constexpr bool kGuardsPoisoned = false;
#endif
constexpr UINTN kPageSize = 4096;

struct Allocation {
  void *Address;
  UINTN Size;  // bytes asked for (pages x 4096 for page allocations)
  EFI_MEMORY_TYPE Type;
  UINTN Pages;      // 0 for pool
  UINTN Serial;     // 1-based order of all allocations on this platform
  bool Kept;        // named by the test as intentionally outstanding
  UINT8 *Base;      // the host block: guard, Address, Size bytes, guard
  UINTN Footprint;  // its length
};

class PoolLedger {
 public:
  PoolLedger() = default;
  PoolLedger(const PoolLedger &) = delete;
  PoolLedger &operator=(const PoolLedger &) = delete;
  ~PoolLedger();

  // UEFI semantics of the four services.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  EFI_STATUS FreePool(VOID *buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // Pool for a service that returns a buffer the caller frees
  // (LocateHandleBuffer, ProtocolsPerHandle, ...). NULL when an armed failure hits.
  void *AllocateForCaller(UINTN size);

  // The nth allocation from now (1 = the next one, pool or pages) fails with
  // EFI_OUT_OF_RESOURCES, once.
  void FailNthAllocation(UINTN nth);
  // Every allocation from the nth one from now on fails.
  void FailAllocationsFrom(UINTN nth);
  // Whether an armed allocation failure has fired; a fault sweep stops once
  // the operation completes without reaching its failure.
  bool FailureHit() const { return failureHit_; }

  // Live blocks in allocation order, kept ones included.
  std::vector<Allocation> Outstanding() const;
  // Live blocks the test has not kept.
  std::vector<Allocation> Leaks() const;
  const Allocation *Find(const void *address) const;
  UINTN AllocationCount() const { return serial_; }
  bool IsFreed(const void *address) const;

  // Names a block that is meant to outlive the test (module-wide state).
  void Keep(const void *address);
  // Every block live now is kept (what a platform reset does to memory).
  void KeepAll();
  // At the end, exactly `count` live blocks not kept are expected.
  void ExpectOutstanding(UINTN count) { expectedLeaks_ = count; }
  // Adds a test failure for each unexpected live block.
  void CheckOutstanding() const;
  // Adds a test failure for each live block whose guard bytes were
  // overwritten (the end of the platform runs it too).
  void CheckGuards() const;
  // Under AddressSanitizer, freed pool blocks and pages become unreadable, so a use
  // after free is reported where it happens (for runs that never inspect
  // freed blocks themselves: fuzzing and fault sweeps).
  void PoisonFreedBlocks() { poisonFreed_ = true; }

 private:
  void *Take(UINTN size, UINTN alignment, EFI_MEMORY_TYPE type, UINTN pages);
  // Whether the guard bytes around the block are intact; adds a test
  // failure naming `service` when they are not.
  bool GuardsIntact(const Allocation &a, const char *service) const;
  bool NextFails();

  std::map<const void *, Allocation> live_;
  std::map<const void *, Allocation> freed_;  // still mapped, poisoned
  UINTN serial_ = 0;
  UINTN countdown_ = 0;  // 0: nothing armed
  bool failFromThen_ = false;
  bool failing_ = false;
  bool failureHit_ = false;
  bool poisonFreed_ = false;
  UINTN expectedLeaks_ = 0;
};

void InstallPoolServices(EFI_BOOT_SERVICES &bs);

}  // namespace hostfw
