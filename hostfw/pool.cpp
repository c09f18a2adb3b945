/*
 * Hands out pool and page memory from the host heap and keeps a ledger of it by address. Take cuts
 * each block out of a larger host block, surrounds it with guard bytes and enters it in live_. The
 * free calls check those guards, overwrite the contents and move the entry to freed_; the
 * destructor gives the host memory back. The thunks near the end connect the boot services table
 * to the ledger of the Platform they are served with.
 */
#include "hostfw/pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define HOSTFW_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define HOSTFW_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#endif
#endif
#ifndef HOSTFW_POISON
// Without AddressSanitizer both arguments are evaluated and discarded, so the call sites need no
// #if of their own.
#define HOSTFW_POISON(address, size) ((void)(address), (void)(size))
#define HOSTFW_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

#include "hostfw/platform.h"

namespace hostfw {

PoolLedger::~PoolLedger() {
  // The check reads the host blocks, so it has to run before they are released. Blocks in freed_
  // had their guards checked when they were freed.
  CheckGuards();
  // Base is the pointer aligned_alloc returned; for a pool block Address lies 8 bytes further on
  // and could not be passed to free.
  for (auto &[address, a] : live_) std::free(a.Base);
  for (auto &[address, a] : freed_) std::free(a.Base);
}

// Runs once per allocation attempt. With countdown_ at 3, two calls lower it to 2 and 1 and pass,
// and the third reaches 0 and fails. Later calls pass again unless failFromThen_ made failing_
// stick.
bool PoolLedger::NextFails() {
  if (failing_) {
    failureHit_ = true;
    return true;
  }
  // Tested before the decrement because countdown_ is unsigned and would wrap from 0.
  if (countdown_ == 0) return false;
  if (--countdown_ > 0) return false;
  failureHit_ = true;
  failing_ = failFromThen_;
  return true;
}

// Pool: the block starts 8 bytes into a 16-aligned host block, so it is
// 8 mod 16; pages start on a page. Guard bytes fill the rest of the host
// block: the 8 (pool) or 0 (pages) bytes before and at least kGuardSize after.
void *PoolLedger::Take(UINTN size, UINTN alignment, EFI_MEMORY_TYPE type, UINTN pages) {
  // Checked first, so an attempt that is made to fail uses up no serial number and leaves no
  // ledger entry.
  if (NextFails()) return nullptr;
  const UINTN hostAlignment = alignment == kPoolAlignment ? 16 : alignment;
  const UINTN lead = alignment == kPoolAlignment ? kPoolAlignment : 0;
  // aligned_alloc wants a multiple of the alignment. A pool request of 20 bytes needs 8 + 20 + 16
  // = 44, rounded up to 48, which leaves 20 guard bytes after the block. One page needs 4096 + 16,
  // rounded up to 8192.
  const UINTN footprint = (lead + size + kGuardSize + hostAlignment - 1) / hostAlignment * hostAlignment;
  auto *base = static_cast<UINT8 *>(std::aligned_alloc(hostAlignment, footprint));
  if (base == nullptr) return nullptr;
  UINT8 *p = base + lead;
  // The guard fill covers the whole host block, so the fresh fill must follow it.
  std::memset(base, kGuardByte, footprint);
  std::memset(p, kFreshByte, size);
  // Under AddressSanitizer a touch of the guard bytes is caught where it happens.
  HOSTFW_POISON(base, lead);
  HOSTFW_POISON(p + size, footprint - lead - size);
  live_[p] = Allocation{p, size, type, pages, ++serial_, false, base, footprint};
  return p;
}

bool PoolLedger::GuardsIntact(const Allocation &a, const char *service) const {
  const auto *p = static_cast<const UINT8 *>(a.Address);
  // Reading poisoned guards would itself be reported, so the poison is lifted for the scan and put
  // back before the result is judged.
  HOSTFW_UNPOISON(a.Base, a.Footprint);
  UINTN before = 0;
  UINTN after = 0;
  // Each comparison adds 0 or 1, giving the number of changed bytes. A guard byte overwritten with
  // kGuardByte itself is not noticed.
  for (const UINT8 *g = a.Base; g < p; ++g) before += *g != kGuardByte;
  for (const UINT8 *g = p + a.Size; g < a.Base + a.Footprint; ++g) after += *g != kGuardByte;
  HOSTFW_POISON(a.Base, p - a.Base);
  HOSTFW_POISON(p + a.Size, a.Base + a.Footprint - (p + a.Size));
  if (before == 0 && after == 0) return true;
  ADD_FAILURE() << service << ": allocation #" << a.Serial << " ("
                << (a.Pages ? std::to_string(a.Pages) + " pages" : std::to_string(a.Size) + " bytes of pool")
                << ") was overrun: " << after << " guard byte(s) after its end and " << before
                << " before its start overwritten";
  return false;
}

void PoolLedger::CheckGuards() const {
  for (const Allocation &a : Outstanding()) GuardsIntact(a, "live at the end of the platform");
}

EFI_STATUS PoolLedger::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  // OEM (0x70000000-0x7FFFFFFF) and OS (0x80000000 and up) types are valid;
  // the reserved gap below them and persistent memory are not.
  if (buffer == nullptr || (type >= EfiMaxMemoryType && type < 0x70000000u) || type == EfiPersistentMemory)
    return EFI_INVALID_PARAMETER;
  // A size of 0 still gets its own non-null address, with guard bytes directly at it. When Take
  // fails, *buffer is left untouched.
  void *p = Take(size, kPoolAlignment, type, 0);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  *buffer = p;
  return EFI_SUCCESS;
}

// Goes straight to Take, past the AllocatePool thunk. The block still counts toward an armed
// failure, and being a pool block it is released with FreePool.
void *PoolLedger::AllocateForCaller(UINTN size) { return Take(size, kPoolAlignment, EfiBootServicesData, 0); }

// Accepts only the exact start address of a live pool block. Anything else adds a test failure and
// leaves the ledger unchanged.
EFI_STATUS PoolLedger::FreePool(VOID *buffer) {
  auto it = live_.find(buffer);
  if (it == live_.end() || it->second.Pages != 0) {
    ADD_FAILURE() << "FreePool(" << buffer << "): "
                  << (IsFreed(buffer) ? "block already freed"
                      : it != live_.end() ? "block came from AllocatePages"
                                          : "not a pool block of this platform");
    return EFI_INVALID_PARAMETER;
  }
  // Copied because erase destroys the entry, which is still needed for the fill and for freed_.
  Allocation a = it->second;
  GuardsIntact(a, "FreePool");
  live_.erase(it);
  // The fill must come before the poisoning, after which the block may not be touched.
  std::memset(a.Address, kFreedByte, a.Size);
  if (poisonFreed_) HOSTFW_POISON(a.Address, a.Size);
  // The host block is not released here, so the host cannot hand out the same address again and
  // IsFreed stays unambiguous.
  freed_[a.Address] = a;
  return EFI_SUCCESS;
}

EFI_STATUS PoolLedger::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || type >= MaxAllocateType || memoryType >= EfiMaxMemoryType) return EFI_INVALID_PARAMETER;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  // Host memory lives where the host puts it: a fixed address cannot be had.
  if (type == AllocateAddress) return EFI_NOT_FOUND;
  void *p = Take(pages * kPageSize, kPageSize, memoryType, pages);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_PHYSICAL_ADDRESS address = reinterpret_cast<uintptr_t>(p);
  // The last byte may not lie above the caller's limit: one page at 0x10000 ends at 0x10FFF, so a
  // limit of 0x10FFF is met and 0x10FFE is not. The address is known only after Take, so a block
  // that is too high goes directly back to the host without entering freed_. Its serial number
  // stays used.
  if (type == AllocateMaxAddress && address + pages * kPageSize - 1 > *memory) {
    std::free(live_[p].Base);
    live_.erase(p);
    return EFI_NOT_FOUND;
  }
  *memory = address;
  return EFI_SUCCESS;
}

EFI_STATUS PoolLedger::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  const void *p = reinterpret_cast<const void *>(uintptr_t(memory));
  auto it = live_.find(p);
  // Only a whole allocation can be freed: for a block of 4 pages, a call with 2 is refused and all
  // 4 stay live.
  if (it == live_.end() || it->second.Pages == 0 || it->second.Pages != pages) {
    ADD_FAILURE() << "FreePages(0x" << std::hex << memory << std::dec << ", " << pages << "): "
                  << (IsFreed(p)                  ? "pages already freed"
                      : it == live_.end()         ? "not a page allocation of this platform"
                      : it->second.Pages == 0     ? "block came from AllocatePool"
                                                  : "page count differs from the allocation's");
    return EFI_NOT_FOUND;
  }
  Allocation a = it->second;
  GuardsIntact(a, "FreePages");
  live_.erase(it);
  std::memset(a.Address, kFreedByte, a.Size);
  if (poisonFreed_) HOSTFW_POISON(a.Address, a.Size);
  freed_[a.Address] = a;
  return EFI_SUCCESS;
}

void PoolLedger::FailNthAllocation(UINTN nth) {
  // 0 counts as 1. Arming replaces any earlier setting and clears failureHit_, so FailureHit has
  // to be read before arming again.
  countdown_ = nth == 0 ? 1 : nth;
  failFromThen_ = false;
  failing_ = false;
  failureHit_ = false;
}

void PoolLedger::FailAllocationsFrom(UINTN nth) {
  FailNthAllocation(nth);
  // Set after the call above, which clears it. With nth at 2 the next allocation passes and the
  // ones after it fail until something else is armed.
  failFromThen_ = true;
}

std::vector<Allocation> PoolLedger::Outstanding() const {
  std::vector<Allocation> out;
  for (const auto &[address, a] : live_) out.push_back(a);
  // live_ is ordered by host address, which says nothing about the order of allocation.
  std::sort(out.begin(), out.end(), [](const Allocation &x, const Allocation &y) { return x.Serial < y.Serial; });
  return out;
}

std::vector<Allocation> PoolLedger::Leaks() const {
  std::vector<Allocation> out;
  for (const Allocation &a : Outstanding())
    if (!a.Kept) out.push_back(a);
  return out;
}

// The pointer refers into live_ and is valid until that block is freed.
const Allocation *PoolLedger::Find(const void *address) const {
  auto it = live_.find(address);
  return it == live_.end() ? nullptr : &it->second;
}

bool PoolLedger::IsFreed(const void *address) const { return freed_.count(address) != 0; }

void PoolLedger::Keep(const void *address) {
  auto it = live_.find(address);
  if (it == live_.end()) {
    ADD_FAILURE() << "Keep(" << address << "): not a live block of this platform";
    return;
  }
  it->second.Kept = true;
}

void PoolLedger::KeepAll() {
  // Blocks allocated after this start out not kept.
  for (auto &[address, a] : live_) a.Kept = true;
}

void PoolLedger::CheckOutstanding() const {
  std::vector<Allocation> leaks = Leaks();
  // Only the number is compared: fewer leaks than expected fail the test too, and one leak can
  // stand in for another.
  if (leaks.size() == expectedLeaks_) return;
  std::string list;
  for (const Allocation &a : leaks)
    list += "\n  allocation #" + std::to_string(a.Serial) + ": " +
            (a.Pages ? std::to_string(a.Pages) + " pages" : std::to_string(a.Size) + " bytes of pool") +
            ", memory type " + std::to_string(a.Type);
  ADD_FAILURE() << leaks.size() << " allocation(s) outstanding at the end of the test, " << expectedLeaks_
                << " expected:" << list;
}

namespace {

EFI_STATUS EFIAPI AllocatePoolThunk(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  return Serve("AllocatePool", std::to_string(Size),
               [&](Platform &p) { return p.pool.AllocatePool(PoolType, Size, Buffer); });
}

EFI_STATUS EFIAPI FreePoolThunk(VOID *Buffer) {
  return Serve("FreePool", "", [&](Platform &p) { return p.pool.FreePool(Buffer); });
}

EFI_STATUS EFIAPI AllocatePagesThunk(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                     EFI_PHYSICAL_ADDRESS *Memory) {
  return Serve("AllocatePages", std::to_string(Pages),
               [&](Platform &p) { return p.pool.AllocatePages(Type, MemoryType, Pages, Memory); });
}

EFI_STATUS EFIAPI FreePagesThunk(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  return Serve("FreePages", std::to_string(Pages), [&](Platform &p) { return p.pool.FreePages(Memory, Pages); });
}

}  // namespace

void InstallPoolServices(EFI_BOOT_SERVICES &bs) {
  bs.AllocatePool = AllocatePoolThunk;
  bs.FreePool = FreePoolThunk;
  bs.AllocatePages = AllocatePagesThunk;
  bs.FreePages = FreePagesThunk;
}

}  // namespace hostfw
