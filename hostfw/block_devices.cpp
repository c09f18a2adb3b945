/*
 * Keeps simulated disks and partitions in memory and serves the EFI block I/O protocol from their
 * bytes. A disk is added first, with or without a partition table; volumes are then placed one
 * after another in its free space, each updating the table before its own handle is made. A
 * partition shares its disk's byte image and differs by a starting offset, so a change made
 * through one is seen through the other. Protocol calls enter through the thunks, which hand reads
 * to the platform's ReadBlocks, where the device is found again by its protocol's address. Misuse
 * of the helpers is reported as a test failure.
 */
#include "hostfw/block_devices.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hostfw/byte_services.h"
#include "hostfw/handles.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform.h"
#include "hostfw/stubs.h"

namespace hostfw {

enum class Table { None, Gpt, Mbr };

// Protocol.Media points at MediaRecord in the same object, and the handle database is given the
// address of Protocol, so a Device must stay at one address once it is set up.
struct BlockDevices::Device {
  EFI_BLOCK_IO_PROTOCOL Protocol{};
  EFI_BLOCK_IO_MEDIA MediaRecord{};
  EFI_HANDLE Handle = nullptr;
  std::shared_ptr<std::vector<UINT8>> Image;
  // Offset in Image of this device's block 0: zero for a disk, start block times block size for a
  // partition.
  UINT64 FirstByte = 0;
  std::vector<UINT8> HardDriveNode;  // partitions only
  // Disks only: the table and where the next partition goes.
  Table Kind = Table::None;
  // Kept at a multiple of kPartitionAlignment. LastUsableLba below is inclusive.
  UINT64 NextLba = 0;
  UINT64 LastUsableLba = 0;
  // Also the 1-based number of the partition added last.
  UINT32 Partitions = 0;
  UINT32 MbrSignature = 0;
  UINT8 GuidSeed = 0;
};

namespace {

constexpr UINT32 kGptEntries = 128;
constexpr UINT32 kGptEntrySize = 128;
constexpr UINT32 kGptHeaderSize = 92;
constexpr UINT64 kPartitionAlignment = 64;
// EFI system partition.
constexpr EFI_GUID kEspType = MakeGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");

// Stores the low `width` bytes of `v` in little-endian order, so 0x00010000 with width 4 becomes
// 00 00 01 00. Higher bits are dropped, and the vector must already reach at + width.
void Put(std::vector<UINT8> &b, size_t at, UINT64 v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = UINT8(v >> (8 * i));
}

// Sixteen consecutive byte values counting up from the seed, wrapping after 0xFF, so the same
// order of calls gives the same GUIDs on every run.
std::vector<UINT8> SeededGuid(UINT8 seed) {
  std::vector<UINT8> g(16);
  for (int i = 0; i < 16; ++i) g[i] = UINT8(seed + i);
  return g;
}

// Rounds up to whole blocks: the 16384 bytes of entries take 32 blocks of 512 bytes or 4 blocks of
// 4096.
UINT64 EntryArrayBlocks(UINT32 blockSize) { return (kGptEntries * kGptEntrySize + blockSize - 1) / blockSize; }

// One GPT header at `lba` describing the entry array at `entriesLba`.
void WriteGptHeader(std::vector<UINT8> &disk, UINT32 bs, UINT64 lba, UINT64 alternate, UINT64 entriesLba,
                    UINT64 blocks, UINT8 seed) {
  const size_t at = lba * bs;
  // Clearing the block also zeroes the header's own CRC field, which must be zero while that CRC
  // is computed below.
  std::memset(&disk[at], 0, bs);
  std::memcpy(&disk[at], "EFI PART", 8);
  Put(disk, at + 8, 0x00010000, 4);
  Put(disk, at + 12, kGptHeaderSize, 4);
  Put(disk, at + 24, lba, 8);
  Put(disk, at + 32, alternate, 8);
  // First and last usable block. With 256 blocks of 512 bytes these are 34 and 222, leaving room
  // for a header and an entry array at each end.
  Put(disk, at + 40, 2 + EntryArrayBlocks(bs), 8);
  Put(disk, at + 48, blocks - 2 - EntryArrayBlocks(bs), 8);
  const std::vector<UINT8> diskGuid = SeededGuid(seed);
  std::memcpy(&disk[at + 56], diskGuid.data(), 16);
  Put(disk, at + 72, entriesLba, 8);
  Put(disk, at + 80, kGptEntries, 4);
  Put(disk, at + 84, kGptEntrySize, 4);
  // The entry array must already be in place at entriesLba, because its checksum is taken here.
  Put(disk, at + 88, Crc32(&disk[entriesLba * bs], kGptEntries * kGptEntrySize), 4);
  // Comes last: this CRC covers the fields above, including the CRC of the entries.
  Put(disk, at + 16, Crc32(&disk[at], kGptHeaderSize), 4);
}

// Both headers and the backup entry array, from the primary entry array.
void WriteGptHeaders(std::vector<UINT8> &disk, UINT32 bs, UINT64 blocks, UINT8 seed) {
  const UINT64 arrayBlocks = EntryArrayBlocks(bs);
  // The backup array ends just before the backup header in the last block: with 256 blocks of 512
  // bytes it starts at 223 and the header is at 255. It is copied before the headers are written,
  // since the backup header checksums the copy.
  const UINT64 backupEntries = blocks - 1 - arrayBlocks;
  std::memcpy(&disk[backupEntries * bs], &disk[2 * bs], kGptEntries * kGptEntrySize);
  WriteGptHeader(disk, bs, 1, blocks - 1, 2, blocks, seed);
  WriteGptHeader(disk, bs, blocks - 1, 1, backupEntries, blocks, seed);
}

// `index` runs from 0 to 3, the four 16-byte entries that fit between offset 446 and the 55 AA
// signature.
void WriteMbrEntry(std::vector<UINT8> &disk, int index, UINT8 type, UINT64 start, UINT64 blocks) {
  const size_t at = 446 + 16 * index;
  disk[at] = 0;                     // not active
  Put(disk, at + 1, 0xFFFFFE, 3);   // CHS unused: LBA only
  disk[at + 4] = type;
  Put(disk, at + 5, 0xFFFFFE, 3);
  Put(disk, at + 8, start, 4);
  // The field has 32 bits, so a larger count is stored as the maximum instead of losing its high
  // bits.
  Put(disk, at + 12, blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : blocks, 4);
  disk[510] = 0x55;
  disk[511] = 0xAA;
}

EFI_STATUS EFIAPI ResetThunk(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return Serve("BlockIo.Reset", "", [](Platform &) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI ReadBlocksThunk(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                  VOID *Buffer) {
  return Serve("BlockIo.ReadBlocks", std::to_string(Lba) + " " + std::to_string(BufferSize),
               [&](Platform &p) { return p.disks.ReadBlocks(This, MediaId, Lba, BufferSize, Buffer); });
}
EFI_STATUS EFIAPI FlushBlocksThunk(EFI_BLOCK_IO_PROTOCOL *This) {
  return Serve("BlockIo.FlushBlocks", "", [](Platform &) { return EFI_SUCCESS; });
}

}  // namespace

BlockDevices::BlockDevices(HandleDatabase &handles, FileSystems &files) : handles_(handles), files_(files) {}
// Defined here because Device is complete only in this file, and destroying the owned devices
// needs the complete type.
BlockDevices::~BlockDevices() = default;

// Appends the device to the end of devices_, which the disk builders rely on when they take
// devices_.back(). `blocks` must be at least 1, as LastBlock is blocks - 1.
BlockDevices::Device &BlockDevices::NewDevice(EFI_HANDLE handle, std::shared_ptr<std::vector<UINT8>> image,
                                              UINT64 firstByte, UINT64 blocks, const DiskSpec &params, bool partition) {
  devices_.push_back(std::make_unique<Device>());
  Device &d = *devices_.back();
  d.Handle = handle;
  d.Image = std::move(image);
  d.FirstByte = firstByte;
  d.MediaRecord.MediaId = 1;
  d.MediaRecord.RemovableMedia = params.Removable;
  d.MediaRecord.MediaPresent = TRUE;
  d.MediaRecord.LogicalPartition = partition;
  // The protocol offers no writing; tests change the contents through BlockDevices::Write, which
  // does not look at this flag.
  d.MediaRecord.ReadOnly = TRUE;
  d.MediaRecord.BlockSize = params.BlockSize;
  d.MediaRecord.IoAlign = params.IoAlign;
  d.MediaRecord.LastBlock = blocks - 1;
  d.MediaRecord.LogicalBlocksPerPhysicalBlock = 1;
  d.Protocol.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  d.Protocol.Media = &d.MediaRecord;
  d.Protocol.Reset = ResetThunk;
  d.Protocol.ReadBlocks = ReadBlocksThunk;
  HOSTFW_UNIMPLEMENTED(d.Protocol, WriteBlocks, "BlockIo.WriteBlocks");
  d.Protocol.FlushBlocks = FlushBlocksThunk;
  handles_.Install(handle, EFI_BLOCK_IO_PROTOCOL_GUID, &d.Protocol);
  return d;
}

BlockDevices::Device *BlockDevices::Find(EFI_HANDLE handle) const {
  for (const auto &d : devices_)
    if (d->Handle == handle) return d.get();
  ADD_FAILURE() << handle << " is not a block device of this platform";
  return nullptr;
}

EFI_HANDLE BlockDevices::AddDisk(const std::vector<UINT8> &devicePath, std::vector<UINT8> image, DiskSpec params) {
  // The size comes from the image, not from params.Blocks. It is rounded up to whole blocks and is
  // at least one: 513 bytes at block size 512 give two blocks, and an empty image gives one zeroed
  // block.
  const UINT64 blocks = std::max<UINT64>(1, (image.size() + params.BlockSize - 1) / params.BlockSize);
  image.resize(blocks * params.BlockSize, 0);
  EFI_HANDLE handle = handles_.AddHandle(devicePath);
  NewDevice(handle, std::make_shared<std::vector<UINT8>>(std::move(image)), 0, blocks, params, false);
  return handle;
}

// params.Blocks must cover the protective MBR, both headers and both entry arrays, which is 67
// blocks at block size 512, before any partition fits.
EFI_HANDLE BlockDevices::AddGptDisk(const std::vector<UINT8> &devicePath, DiskSpec params) {
  const UINT32 bs = params.BlockSize;
  std::vector<UINT8> image(params.Blocks * bs, 0);
  // Protective MBR covering the whole disk.
  WriteMbrEntry(image, 0, 0xEE, 1, params.Blocks - 1);
  // devices_ counts partitions too: the first disk gets 0x40, and a disk added after one disk with
  // one partition gets 0x60.
  const UINT8 seed = UINT8(0x40 + 0x10 * devices_.size());
  WriteGptHeaders(image, bs, params.Blocks, seed);
  EFI_HANDLE handle = AddDisk(devicePath, std::move(image), params);
  Device &d = *devices_.back();
  d.Kind = Table::Gpt;
  d.GuidSeed = seed;
  d.LastUsableLba = params.Blocks - 2 - EntryArrayBlocks(bs);
  const UINT64 firstUsable = 2 + EntryArrayBlocks(bs);
  // Rounds the first usable block up to the alignment, for example from 34 to 64.
  d.NextLba = (firstUsable + kPartitionAlignment - 1) / kPartitionAlignment * kPartitionAlignment;
  return handle;
}

EFI_HANDLE BlockDevices::AddMbrDisk(const std::vector<UINT8> &devicePath, DiskSpec params, UINT32 signature) {
  std::vector<UINT8> image(params.Blocks * params.BlockSize, 0);
  Put(image, 440, signature, 4);
  image[510] = 0x55;
  image[511] = 0xAA;
  EFI_HANDLE handle = AddDisk(devicePath, std::move(image), params);
  Device &d = *devices_.back();
  d.Kind = Table::Mbr;
  d.MbrSignature = signature;
  // An MBR has no backup at the end of the disk, so partitions may run to the last block.
  d.LastUsableLba = params.Blocks - 1;
  d.NextLba = kPartitionAlignment;
  return handle;
}

// The file system sits on the whole disk. Its table kind stays None, so adding a partition to it
// is refused.
EFI_HANDLE BlockDevices::AddVolumeDisk(const std::vector<UINT8> &devicePath, VolumeSpec volume, DiskSpec params) {
  EFI_HANDLE handle = AddDisk(devicePath, std::vector<UINT8>(params.Blocks * params.BlockSize, 0), params);
  files_.InstallVolume(handle, std::move(volume));
  return handle;
}

// Only checks that the partition fits and reserves nothing: the caller raises Partitions, and
// AddPartitionHandle moves NextLba on.
BlockDevices::Device *BlockDevices::NextPartition(EFI_HANDLE disk, UINT64 blocks, bool gpt) {
  Device *d = Find(disk);
  if (d == nullptr) return nullptr;
  if (d->Kind != (gpt ? Table::Gpt : Table::Mbr)) {
    ADD_FAILURE() << disk << " has no " << (gpt ? "GPT" : "MBR") << " partition table";
    return nullptr;
  }
  // Zero is tested first so that blocks - 1 cannot wrap. On a 256-block GPT disk with 512-byte
  // blocks, two 64-block partitions fit at 64 and 128; a third would end at 255, past the last
  // usable block 222.
  if (blocks == 0 || d->NextLba + blocks - 1 > d->LastUsableLba || (!gpt && d->Partitions == 4) ||
      (gpt && d->Partitions == kGptEntries)) {
    ADD_FAILURE() << "no room for another partition on " << disk;
    return nullptr;
  }
  return d;
}

EFI_HANDLE BlockDevices::AddPartitionHandle(Device &disk, const std::vector<UINT8> &node, UINT64 start,
                                            UINT64 blocks, std::optional<VolumeSpec> volume) {
  const auto *diskPath = static_cast<const UINT8 *>(handles_.Interface(disk.Handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  std::vector<UINT8> path = PathBytes(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(diskPath));
  // The node goes in front of the 4-byte end node, making the partition's path the disk's path
  // plus its Hard Drive node.
  path.insert(path.end() - 4, node.begin(), node.end());
  EFI_HANDLE handle = handles_.AddHandle(path);
  DiskSpec params{blocks, disk.MediaRecord.BlockSize, bool(disk.MediaRecord.RemovableMedia), disk.MediaRecord.IoAlign};
  // `disk` stays valid while devices_ grows, because the vector holds pointers and the Device
  // objects themselves do not move.
  Device &part = NewDevice(handle, disk.Image, start * params.BlockSize, blocks, params, true);
  part.HardDriveNode = node;
  if (volume) files_.InstallVolume(handle, std::move(*volume));
  // A partition at 64 with 65 blocks ends before 129, so the next one starts at 192.
  disk.NextLba = (start + blocks + kPartitionAlignment - 1) / kPartitionAlignment * kPartitionAlignment;
  return handle;
}

EFI_HANDLE BlockDevices::AddGptVolume(EFI_HANDLE disk, std::optional<VolumeSpec> volume, UINT64 blocks) {
  Device *d = NextPartition(disk, blocks, true);
  if (d == nullptr) return nullptr;
  const UINT32 bs = d->MediaRecord.BlockSize;
  const UINT64 start = d->NextLba;
  const UINT32 number = ++d->Partitions;
  const std::vector<UINT8> unique = SeededGuid(UINT8(d->GuidSeed + 0x80 + number));
  std::vector<UINT8> &image = *d->Image;
  // The primary entry array starts at block 2 and numbers start at 1: partition 2 at block size
  // 512 has its entry at byte 1152.
  const size_t at = 2 * bs + (number - 1) * kGptEntrySize;
  std::memcpy(&image[at], &kEspType, 16);
  std::memcpy(&image[at + 16], unique.data(), 16);
  Put(image, at + 32, start, 8);
  // The entry stores the last block itself, not the one after it.
  Put(image, at + 40, start + blocks - 1, 8);
  const char16_t name[] = u"hostfw";
  for (size_t i = 0; name[i] != 0; ++i) Put(image, at + 56 + 2 * i, name[i], 2);
  // The new entry changes the array's checksum, so the backup array and both headers are written
  // again; otherwise they would no longer match the primary array.
  WriteGptHeaders(image, bs, d->MediaRecord.LastBlock + 1, d->GuidSeed);
  const std::vector<UINT8> node = HardDriveNode(number, start, blocks, unique, MBR_TYPE_EFI_PARTITION_TABLE_HEADER,
                                                SIGNATURE_TYPE_GUID);
  return AddPartitionHandle(*d, node, start, blocks, std::move(volume));
}

EFI_HANDLE BlockDevices::AddMbrVolume(EFI_HANDLE disk, std::optional<VolumeSpec> volume, UINT64 blocks) {
  Device *d = NextPartition(disk, blocks, false);
  if (d == nullptr) return nullptr;
  const UINT64 start = d->NextLba;
  const UINT32 number = ++d->Partitions;
  WriteMbrEntry(*d->Image, int(number - 1), 0xEF, start, blocks);
  std::vector<UINT8> signature(4);
  Put(signature, 0, d->MbrSignature, 4);
  const std::vector<UINT8> node = HardDriveNode(number, start, blocks, signature, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR);
  return AddPartitionHandle(*d, node, start, blocks, std::move(volume));
}

// Empty for a whole disk, and for an unknown handle after the failure is reported.
std::vector<UINT8> BlockDevices::HardDriveNodeOf(EFI_HANDLE partition) const {
  Device *d = Find(partition);
  return d != nullptr ? d->HardDriveNode : std::vector<UINT8>{};
}

// Copies the device's own range straight from the image, without going through the protocol or its
// media checks.
std::vector<UINT8> BlockDevices::Read(EFI_HANDLE device) const {
  Device *d = Find(device);
  if (d == nullptr) return {};
  const UINT64 size = (d->MediaRecord.LastBlock + 1) * d->MediaRecord.BlockSize;
  return std::vector<UINT8>(d->Image->begin() + d->FirstByte, d->Image->begin() + d->FirstByte + size);
}

// Writing to a partition changes the disk's bytes as well. Overwriting part of a GPT does not
// refresh its checksums.
void BlockDevices::Write(EFI_HANDLE device, UINT64 offset, const std::vector<UINT8> &bytes) {
  Device *d = Find(device);
  if (d == nullptr) return;
  const UINT64 size = (d->MediaRecord.LastBlock + 1) * d->MediaRecord.BlockSize;
  // Comparing with size - offset, after offset is known to be within size, keeps the sum from
  // overflowing.
  if (offset > size || bytes.size() > size - offset) {
    ADD_FAILURE() << bytes.size() << " bytes at " << offset << " do not fit on " << device;
    return;
  }
  std::copy(bytes.begin(), bytes.end(), d->Image->begin() + d->FirstByte + offset);
}

// Hands out the live record that the protocol's Media points at, so a test that changes MediaId or
// MediaPresent changes the outcome of the next ReadBlocks.
EFI_BLOCK_IO_MEDIA &BlockDevices::Media(EFI_HANDLE device) {
  static EFI_BLOCK_IO_MEDIA none{};
  Device *d = Find(device);
  return d != nullptr ? d->MediaRecord : none;
}

EFI_STATUS BlockDevices::ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                    VOID *Buffer) {
  Device *d = nullptr;
  for (const auto &candidate : devices_)
    if (&candidate->Protocol == This) d = candidate.get();
  if (d == nullptr) {
    ADD_FAILURE() << "ReadBlocks on " << This << ", not a block device of this platform";
    return EFI_INVALID_PARAMETER;
  }
  const EFI_BLOCK_IO_MEDIA &m = d->MediaRecord;
  if (!m.MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != m.MediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr || !IoAligned(m, Buffer)) return EFI_INVALID_PARAMETER;
  if (BufferSize % m.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  const UINT64 count = BufferSize / m.BlockSize;
  // Lba counts from the start of this device, so a partition read cannot reach its neighbours. On
  // 256 blocks, reading two blocks at 255 is refused as only one is left. A zero BufferSize passes
  // and copies nothing, though Buffer must still be non-null and aligned.
  if (Lba > m.LastBlock || count > m.LastBlock + 1 - Lba) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, d->Image->data() + d->FirstByte + Lba * m.BlockSize, BufferSize);
  return EFI_SUCCESS;
}

}  // namespace hostfw
