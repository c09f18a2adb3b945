// Block devices over byte images. A disk is a handle with Block I/O over its
// bytes; a GPT or MBR disk starts with an empty partition table written into
// those bytes, and each volume added to it is written into the table and
// becomes a child handle: the disk's device path plus the partition's Hard
// Drive node, Block I/O over the partition's blocks (LogicalPartition set)
// and, when given, a file system. ReadBlocks records "BlockIo.ReadBlocks"
// (args: "lba size") and can be made to fail.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "hostfw/file_systems.h"
#include "uefi/protocols/block_io.h"

namespace hostfw {

class HandleDatabase;

struct DiskSpec {
  UINT64 Blocks = 8192;
  UINT32 BlockSize = 512;
  bool Removable = false;
  // Buffers handed to ReadBlocks must be aligned to this (0 or 1: any).
  UINT32 IoAlign = 0;
};

// Whether `buffer` meets the media's IoAlign, as ReadBlocks demands.
inline bool IoAligned(const EFI_BLOCK_IO_MEDIA &media, const void *buffer) {
  return media.IoAlign <= 1 || reinterpret_cast<uintptr_t>(buffer) % media.IoAlign == 0;
}

class BlockDevices {
 public:
  BlockDevices(HandleDatabase &handles, FileSystems &files);
  ~BlockDevices();
  BlockDevices(const BlockDevices &) = delete;
  BlockDevices &operator=(const BlockDevices &) = delete;

  // A disk over the bytes as given (padded to whole blocks), no table.
  EFI_HANDLE AddDisk(const std::vector<UINT8> &devicePath, std::vector<UINT8> image, DiskSpec params = {});
  // A zeroed disk with an empty GPT: protective MBR, headers and entry
  // arrays at both ends, CRCs valid.
  EFI_HANDLE AddGptDisk(const std::vector<UINT8> &devicePath, DiskSpec params = {});
  // A zeroed disk with an empty MBR partition table and the disk signature.
  EFI_HANDLE AddMbrDisk(const std::vector<UINT8> &devicePath, DiskSpec params = {}, UINT32 signature = 0x12345678);
  // A disk with a file system on the whole of it and no partition table, as
  // firmware sees a formatted USB stick or an optical disc.
  EFI_HANDLE AddVolumeDisk(const std::vector<UINT8> &devicePath, VolumeSpec volume, DiskSpec params = {});

  // The disk's next partition, `blocks` long, right after the previous one
  // (partition numbers count from 1). A volume of std::nullopt leaves the
  // partition without a file system.
  EFI_HANDLE AddGptVolume(EFI_HANDLE disk, std::optional<VolumeSpec> volume = VolumeSpec{}, UINT64 blocks = 1024);
  EFI_HANDLE AddMbrVolume(EFI_HANDLE disk, std::optional<VolumeSpec> volume = VolumeSpec{}, UINT64 blocks = 1024);

  // The Hard Drive node of a partition handle, as in its device path.
  std::vector<UINT8> HardDriveNodeOf(EFI_HANDLE partition) const;
  // A disk's (or partition's) bytes; a partition's are a window on its disk's.
  std::vector<UINT8> Read(EFI_HANDLE device) const;
  // Overwrites a disk's (or partition's) bytes from `offset` on.
  void Write(EFI_HANDLE device, UINT64 offset, const std::vector<UINT8> &bytes);
  EFI_BLOCK_IO_MEDIA &Media(EFI_HANDLE device);

  struct Device;
  EFI_STATUS ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer);

 private:
  Device *Find(EFI_HANDLE handle) const;
  Device &NewDevice(EFI_HANDLE handle, std::shared_ptr<std::vector<UINT8>> image, UINT64 firstByte, UINT64 blocks,
                    const DiskSpec &params, bool partition);
  Device *NextPartition(EFI_HANDLE disk, UINT64 blocks, bool gpt);
  EFI_HANDLE AddPartitionHandle(Device &disk, const std::vector<UINT8> &node, UINT64 start, UINT64 blocks,
                                std::optional<VolumeSpec> volume);

  HandleDatabase &handles_;
  FileSystems &files_;
  std::deque<std::unique_ptr<Device>> devices_;
};

}  // namespace hostfw
