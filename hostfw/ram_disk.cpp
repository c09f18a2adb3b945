/*
 * Simulates RAM disks over host memory and serves block reads from them. Register builds the
 * device path, keeps a Disk record and installs its Block I/O on a new handle. Unregister finds
 * the record again by the bytes of the path, ReadBlocks by the address of the protocol inside it.
 * An unregistered record is marked dead but stays in disks_, so a stale interface pointer can
 * still be recognized and refused.
 */
#include "hostfw/ram_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostfw/handles.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform.h"
#include "hostfw/pool.h"
#include "hostfw/stubs.h"

namespace hostfw {

constexpr UINT32 kRamDiskBlockSize = 512;

// Protocol.Media points at MediaRecord in the same object, so a Disk must not move; disks_
// therefore holds it through a pointer.
struct RamDisks::Disk {
  EFI_BLOCK_IO_PROTOCOL Protocol{};
  EFI_BLOCK_IO_MEDIA MediaRecord{};
  EFI_HANDLE Handle = nullptr;
  UINT64 Base = 0;
  UINT64 Size = 0;
  std::vector<UINT8> Path;
  bool Live = true;
};

namespace {

EFI_STATUS EFIAPI RegisterThunk(UINT64 RamDiskBase, UINT64 RamDiskSize, const EFI_GUID *RamDiskType,
                                EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath, EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  return Serve("RamDisk.Register", std::to_string(RamDiskSize), [&](Platform &p) {
    return p.ramDisks.Register(RamDiskBase, RamDiskSize, RamDiskType, ParentDevicePath, DevicePath);
  });
}

EFI_STATUS EFIAPI UnregisterThunk(EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  return Serve("RamDisk.Unregister", "", [&](Platform &p) { return p.ramDisks.Unregister(DevicePath); });
}

EFI_STATUS EFIAPI ResetThunk(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) {
  return Serve("RamDisk.BlockIo.Reset", "", [](Platform &) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI ReadBlocksThunk(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                  VOID *Buffer) {
  return Serve("RamDisk.BlockIo.ReadBlocks", std::to_string(Lba) + " " + std::to_string(BufferSize),
               [&](Platform &p) { return p.ramDisks.ReadBlocks(This, MediaId, Lba, BufferSize, Buffer); });
}
EFI_STATUS EFIAPI FlushBlocksThunk(EFI_BLOCK_IO_PROTOCOL *) {
  return Serve("RamDisk.BlockIo.FlushBlocks", "", [](Platform &) { return EFI_SUCCESS; });
}

// Appends the lowest byte first, whatever the host's byte order: 0x1234 with width 2 becomes 34
// 12.
void PutLe(std::vector<UINT8> &b, UINT64 v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(UINT8(v >> (8 * i)));
}

}  // namespace

std::vector<UINT8> RamDiskNode(UINT64 base, UINT64 size, const EFI_GUID &type) {
  std::vector<UINT8> payload;
  PutLe(payload, base, 8);
  // For base 0x1000 and size 0x200 this is 0x11FF. A size of 0 would put the end before the start;
  // Register rejects it beforehand.
  PutLe(payload, base + size - 1, 8);
  const auto *t = reinterpret_cast<const UINT8 *>(&type);
  payload.insert(payload.end(), t, t + sizeof type);
  PutLe(payload, 0, 2);  // instance
  return Node(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, payload);
}

RamDisks::RamDisks(HandleDatabase &handles, PoolLedger &pool) : handles_(handles), pool_(pool) {
  protocol_.Register = RegisterThunk;
  protocol_.Unregister = UnregisterThunk;
}
// Defined here because deleting through the unique_ptrs in disks_ needs the complete Disk type.
RamDisks::~RamDisks() = default;

void RamDisks::Install() {
  // Remove leaves protocolHandle_ set, so the handle alone does not show whether the protocol is
  // installed. After a Remove, a new handle is made.
  if (protocolHandle_ != nullptr && handles_.Has(protocolHandle_, EFI_RAM_DISK_PROTOCOL_GUID)) return;
  protocolHandle_ = handles_.AddHandle();
  handles_.Install(protocolHandle_, EFI_RAM_DISK_PROTOCOL_GUID, &protocol_);
}

void RamDisks::Remove() {
  if (protocolHandle_ != nullptr && handles_.Has(protocolHandle_, EFI_RAM_DISK_PROTOCOL_GUID))
    handles_.Uninstall(protocolHandle_, EFI_RAM_DISK_PROTOCOL_GUID);
}

std::vector<EFI_HANDLE> RamDisks::Live() const {
  std::vector<EFI_HANDLE> out;
  for (const auto &d : disks_)
    if (d->Live) out.push_back(d->Handle);
  return out;
}

// Dead disks are skipped, so the path of an unregistered disk can be used again. Register refuses
// duplicates, so at most one live disk matches.
RamDisks::Disk *RamDisks::Lookup(const std::vector<UINT8> &path) const {
  for (const auto &d : disks_)
    if (d->Live && d->Path == path) return d.get();
  return nullptr;
}

EFI_HANDLE RamDisks::Find(const std::vector<UINT8> &path) const {
  Disk *d = Lookup(path);
  return d != nullptr ? d->Handle : nullptr;
}

EFI_STATUS RamDisks::Register(UINT64 base, UINT64 size, const EFI_GUID *type, EFI_DEVICE_PATH_PROTOCOL *parent,
                              EFI_DEVICE_PATH_PROTOCOL **path) {
  if (base == 0 || size == 0 || type == nullptr || path == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<UINT8> diskPath = parent != nullptr ? PathBytes(parent) : EndEntire();
  const std::vector<UINT8> node = RamDiskNode(base, size, *type);
  // The new node goes in front of the 4-byte End node that closes the path. Without a parent the
  // path starts as that End node alone.
  diskPath.insert(diskPath.end() - 4, node.begin(), node.end());
  if (Lookup(diskPath) != nullptr) return EFI_ALREADY_STARTED;
  // Allocated before anything is recorded, so running out of memory leaves no disk and no handle
  // behind. The copy belongs to the caller; Unregister does not free it.
  void *copy = pool_.AllocateForCaller(diskPath.size());
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(copy, diskPath.data(), diskPath.size());

  disks_.push_back(std::make_unique<Disk>());
  Disk &d = *disks_.back();
  d.Base = base;
  d.Size = size;
  d.Path = diskPath;
  d.MediaRecord.MediaId = 1;
  d.MediaRecord.MediaPresent = TRUE;
  d.MediaRecord.BlockSize = kRamDiskBlockSize;
  // Rounds up to whole blocks: 1000 bytes make 2 blocks, so LastBlock is 1, while 1025 bytes make
  // 3 and LastBlock is 2.
  d.MediaRecord.LastBlock = (size + kRamDiskBlockSize - 1) / kRamDiskBlockSize - 1;
  d.MediaRecord.LogicalBlocksPerPhysicalBlock = 1;
  d.Protocol.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  d.Protocol.Media = &d.MediaRecord;
  d.Protocol.Reset = ResetThunk;
  d.Protocol.ReadBlocks = ReadBlocksThunk;
  HOSTFW_UNIMPLEMENTED(d.Protocol, WriteBlocks, "RamDisk.BlockIo.WriteBlocks");
  d.Protocol.FlushBlocks = FlushBlocksThunk;
  d.Handle = handles_.AddHandle(diskPath);
  handles_.Install(d.Handle, EFI_BLOCK_IO_PROTOCOL_GUID, &d.Protocol);
  *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
  return EFI_SUCCESS;
}

EFI_STATUS RamDisks::Unregister(EFI_DEVICE_PATH_PROTOCOL *path) {
  if (path == nullptr) return EFI_INVALID_PARAMETER;
  Disk *d = Lookup(PathBytes(path));
  if (d == nullptr) return EFI_NOT_FOUND;
  d->Live = false;
  for (const EFI_GUID &guid : handles_.Protocols(d->Handle)) handles_.Uninstall(d->Handle, guid);
  return EFI_SUCCESS;
}

EFI_STATUS RamDisks::ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                VOID *Buffer) {
  Disk *d = nullptr;
  for (const auto &candidate : disks_)
    if (&candidate->Protocol == This) d = candidate.get();
  if (d == nullptr || !d->Live) {
    ADD_FAILURE() << "ReadBlocks on " << This << ", not a live RAM disk of this platform";
    return EFI_INVALID_PARAMETER;
  }
  const EFI_BLOCK_IO_MEDIA &m = d->MediaRecord;
  if (MediaId != m.MediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr || !IoAligned(m, Buffer)) return EFI_INVALID_PARAMETER;
  if (BufferSize % m.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  const UINT64 count = BufferSize / m.BlockSize;
  // Comparing with the blocks left avoids an overflow in Lba + count. With LastBlock 9 and Lba 8,
  // 10 - 8 = 2 blocks may be read. The Lba test has to come first, or the subtraction could wrap.
  if (Lba > m.LastBlock || count > m.LastBlock + 1 - Lba) return EFI_INVALID_PARAMETER;
  // Only the disk's bytes are read; the tail of a last partial block reads 0.
  const UINT64 first = Lba * m.BlockSize;
  // On a disk of 1000 bytes, reading block 1 gives first = 512 and available = min(512, 488) =
  // 488; the other 24 bytes keep the zeros of the memset. The range check above keeps first below
  // Size.
  const UINT64 available = std::min<UINT64>(BufferSize, d->Size - first);
  std::memset(Buffer, 0, BufferSize);
  std::memcpy(Buffer, reinterpret_cast<const UINT8 *>(uintptr_t(d->Base)) + first, available);
  return EFI_SUCCESS;
}

}  // namespace hostfw
