// EFI_RAM_DISK_PROTOCOL over host memory. Register makes a new handle whose
// device path is the parent's followed by a RAM Disk node (StartingAddress,
// inclusive EndingAddress, disk type, instance 0), with Block I/O over the
// memory; Unregister takes exactly such a path and removes the handle with
// everything installed on it, a file system included. The memory itself is
// never freed here: it stays its allocator's. The protocol is not installed
// until Install(). Services record "RamDisk.Register" (args: the size),
// "RamDisk.Unregister" and "RamDisk.BlockIo.ReadBlocks" ("lba size"); each
// can be made to fail.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "uefi/protocols/block_io.h"
#include "uefi/protocols/ram_disk.h"

namespace hostfw {

class HandleDatabase;
class PoolLedger;

class RamDisks {
 public:
  RamDisks(HandleDatabase &handles, PoolLedger &pool);
  ~RamDisks();
  RamDisks(const RamDisks &) = delete;
  RamDisks &operator=(const RamDisks &) = delete;

  // Puts the protocol on a handle of its own (once); Remove takes it away.
  void Install();
  void Remove();
  EFI_RAM_DISK_PROTOCOL *Protocol() { return &protocol_; }

  // Handles of the RAM disks registered now, in registration order.
  std::vector<EFI_HANDLE> Live() const;
  // How many were ever registered.
  size_t RegisteredCount() const { return disks_.size(); }
  // The live RAM disk whose path is these bytes (End included), or NULL.
  EFI_HANDLE Find(const std::vector<UINT8> &path) const;

  struct Disk;
  EFI_STATUS Register(UINT64 base, UINT64 size, const EFI_GUID *type, EFI_DEVICE_PATH_PROTOCOL *parent,
                      EFI_DEVICE_PATH_PROTOCOL **path);
  EFI_STATUS Unregister(EFI_DEVICE_PATH_PROTOCOL *path);
  EFI_STATUS ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer);

 private:
  Disk *Lookup(const std::vector<UINT8> &path) const;

  HandleDatabase &handles_;
  PoolLedger &pool_;
  EFI_RAM_DISK_PROTOCOL protocol_{};
  EFI_HANDLE protocolHandle_ = nullptr;
  std::deque<std::unique_ptr<Disk>> disks_;
};

// The RAM Disk node Register puts after the parent's path.
std::vector<UINT8> RamDiskNode(UINT64 base, UINT64 size, const EFI_GUID &type = EFI_VIRTUAL_DISK_GUID);

}  // namespace hostfw
