#include "boot/encrypted_disk.h"

#include "core/block_read.h"
#include "core/memory.h"
#include "core/pool.h"
#include "core/services.h"
#include "devpath/device_path.h"
#include "devpath/partition_short_form.h"
#include "uefi/protocols/block_io.h"

namespace {

constexpr UINTN BITLOCKER_OEM_OFFSET = 3;
constexpr CHAR8 BITLOCKER_OEM_NAME[] = "-FVE-FS-";
constexpr UINTN BITLOCKER_OEM_LENGTH = sizeof BITLOCKER_OEM_NAME - 1;
// Reserved sectors, FAT count, root entries and 16-bit total sectors; the
// 16-bit sectors per FAT; the 32-bit total sectors.
struct ZeroField {
  UINTN Offset;
  UINTN Length;
};
constexpr ZeroField BITLOCKER_ZERO_FIELDS[] = {{14, 7}, {22, 2}, {32, 4}};

constexpr UINTN MBR_ENTRY_START_LBA_OFFSET = 454;
constexpr UINTN MBR_ENTRY_SIZE = 16;
constexpr UINTN MBR_ENTRY_COUNT = 4;

constexpr UINTN PCI_NODE_FUNCTION_OFFSET = 4;
constexpr UINTN PCI_NODE_DEVICE_OFFSET = 5;
constexpr UINTN PCI_NODE_LENGTH = 6;

const UINT8 *Bytes(const EFI_DEVICE_PATH_PROTOCOL *Node) { return reinterpret_cast<const UINT8 *>(Node); }

BOOLEAN IsPciNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevPathIsNodeKind(Node, HARDWARE_DEVICE_PATH, HW_PCI_DP);
}

// Both nodes are PCI nodes: equal when they name the same device and function.
// A node too short to hold them names none.
BOOLEAN SamePciFunction(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  if (DevPathNodeLength(A) < PCI_NODE_LENGTH || DevPathNodeLength(B) < PCI_NODE_LENGTH) return FALSE;
  return Bytes(A)[PCI_NODE_DEVICE_OFFSET] == Bytes(B)[PCI_NODE_DEVICE_OFFSET] &&
         Bytes(A)[PCI_NODE_FUNCTION_OFFSET] == Bytes(B)[PCI_NODE_FUNCTION_OFFSET];
}

// Both paths are well formed. Every PCI node of Disk must find its equal among
// the PCI nodes of Option, in the same order; the nodes in between do not
// matter here.
BOOLEAN PciChainsMatch(const EFI_DEVICE_PATH_PROTOCOL *Disk, const EFI_DEVICE_PATH_PROTOCOL *Option) {
  if (Disk->Type == END_DEVICE_PATH_TYPE) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *Search = Option;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Disk; Node->Type != END_DEVICE_PATH_TYPE; Node = DevPathNextNode(Node)) {
    if (!IsPciNode(Node)) continue;
    if (Search->Type == END_DEVICE_PATH_TYPE) return FALSE;
    while (!IsPciNode(Search)) {
      Search = DevPathNextNode(Search);
      if (DevPathIsEndEntire(Search)) return FALSE;
    }
    if (!SamePciFunction(Node, Search)) return FALSE;
    Search = DevPathNextNode(Search);
  }
  return TRUE;
}

UINTN NodesBeforeEnd(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Count = 0;
  for (; Path->Type != END_DEVICE_PATH_TYPE; Path = DevPathNextNode(Path)) ++Count;
  return Count;
}

BOOLEAN NodesEqual(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B, UINTN Count) {
  for (UINTN i = 0; i < Count; ++i, A = DevPathNextNode(A), B = DevPathNextNode(B)) {
    const UINTN Length = DevPathNodeLength(A);
    if (Length != DevPathNodeLength(B) || MemCompare(A, B, Length) != 0) return FALSE;
  }
  return TRUE;
}

BOOLEAN AllZero(const UINT8 *Bytes, UINTN Length) {
  for (UINTN i = 0; i < Length; ++i)
    if (Bytes[i] != 0) return FALSE;
  return TRUE;
}

// Ends the path (a well-formed pool copy) before its first Hard Drive node,
// leaving the path of the disk that holds the partition.
VOID CutAtHardDriveNode(EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Path; Node->Type != END_DEVICE_PATH_TYPE; Node = DevPathNextNode(Node))
    if (DevPathIsNodeKind(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
      MemCopy(Node, &END_ENTIRE_NODE, END_NODE_LENGTH);
      return;
    }
}

// Whether the handle's path, cut to its disk, leads to the option's path. A
// partition short form is compared in its expanded form when it has one.
BOOLEAN IsOnOptionDisk(EFI_HANDLE Handle, const BOOT_LOAD_OPTION *Option) {
  const EFI_DEVICE_PATH_PROTOCOL *Installed = DevPathOfHandle(Handle);
  if (Installed == nullptr) return FALSE;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> DiskPath(DevPathClone(Installed));
  if (DiskPath) CutAtHardDriveNode(DiskPath.Get());

  const EFI_DEVICE_PATH_PROTOCOL *OptionPath = Option->FilePath;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Expanded;
  if (OptionPath != nullptr && DevPathIsNodeKind(OptionPath, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
    Expanded.Reset(ExpandPartitionShortForm(OptionPath));
    if (Expanded) OptionPath = Expanded.Get();
  }
  return MatchDiskPath(DiskPath.Get(), OptionPath);
}

// One block of the media, never less than a boot sector: Block I/O only
// reads whole blocks, so on 4 KiB media a 512-byte read is refused.
UINTN SectorReadSize(const EFI_BLOCK_IO_MEDIA *Media) {
  return Media->BlockSize > BOOT_SECTOR_SIZE ? Media->BlockSize : BOOT_SECTOR_SIZE;
}

// Tests sector 0 and the first sector of each MBR entry. Sector 0 is tested
// through an empty entry (start LBA 0), or last when no entry is empty; it is
// the table's own read, never read again: a GPT disk has three empty entries
// on each of its handles, and each read is a device access.
// The table and the headers lie in the first BOOT_SECTOR_SIZE bytes of a read.
BOOLEAN HoldsBitLockerVolume(EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  const UINTN ReadSize = SectorReadSize(BlockIo->Media);
  PoolPtr<VOID> Mbr;
  PoolPtr<VOID> Sector;
  if (PoolAllocZeroInto(Mbr.OutPtr(), ReadSize) != EFI_SUCCESS ||
      PoolAllocZeroInto(Sector.OutPtr(), ReadSize) != EFI_SUCCESS)
    return FALSE;
  const UINT32 MediaId = BlockIo->Media->MediaId;
  if (EFI_ERROR(ReadBlocksAligned(BlockIo, MediaId, 0, ReadSize, Mbr.Get()))) return FALSE;

  const UINT8 *Table = static_cast<const UINT8 *>(Mbr.Get());
  BOOLEAN SawEmptyEntry = FALSE;
  for (UINTN k = 0; k < MBR_ENTRY_COUNT; ++k) {
    const UINT32 Lba = ReadLe32(Table + MBR_ENTRY_START_LBA_OFFSET + k * MBR_ENTRY_SIZE);
    if (Lba == 0) {
      SawEmptyEntry = TRUE;
      if (IsBitLockerBootSector(Table)) return TRUE;
      continue;
    }
    if (!EFI_ERROR(ReadBlocksAligned(BlockIo, MediaId, Lba, ReadSize, Sector.Get())) &&
        IsBitLockerBootSector(Sector.Get()))
      return TRUE;
  }
  // A volume over the whole disk, without a partition table.
  return !SawEmptyEntry && IsBitLockerBootSector(Table);
}

}  // namespace

BOOLEAN IsBitLockerBootSector(const VOID *Sector) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Sector);
  if (MemCompare(Bytes + BITLOCKER_OEM_OFFSET, BITLOCKER_OEM_NAME, BITLOCKER_OEM_LENGTH) != 0) return FALSE;
  for (const ZeroField &Field : BITLOCKER_ZERO_FIELDS)
    if (!AllZero(Bytes + Field.Offset, Field.Length)) return FALSE;
  return TRUE;
}

BOOLEAN DevicePathContains(const EFI_DEVICE_PATH_PROTOCOL *Inner, const EFI_DEVICE_PATH_PROTOCOL *Outer) {
  if (!DevPathIsValid(Inner, 0) || !DevPathIsValid(Outer, 0)) return FALSE;
  const UINTN InnerNodes = NodesBeforeEnd(Inner);
  const UINTN OuterNodes = NodesBeforeEnd(Outer);
  if (OuterNodes < InnerNodes) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *Start = Outer;
  for (UINTN i = 0; Start->Type != END_DEVICE_PATH_TYPE && i <= OuterNodes - InnerNodes;
       ++i, Start = DevPathNextNode(Start))
    if (NodesEqual(Inner, Start, InnerNodes)) return TRUE;
  return FALSE;
}

BOOLEAN MatchDiskPath(const EFI_DEVICE_PATH_PROTOCOL *DiskPath, const EFI_DEVICE_PATH_PROTOCOL *OptionPath) {
  // Both paths are only read: they are compared in place, after the checks
  // a copy would have made. Every Block I/O handle of every boot attempt
  // comes through here, so copies would cost two allocations each.
  if (!DevPathIsValid(DiskPath, 0) || !DevPathIsValid(OptionPath, 0)) return FALSE;
  return PciChainsMatch(DiskPath, OptionPath) && DevicePathContains(DiskPath, OptionPath);
}

BOOLEAN IsOptionOnEncryptedDisk(const BOOT_LOAD_OPTION *Option) {
  PoolPtr<EFI_HANDLE> Handles;
  UINTN Count = 0;
  const EFI_STATUS Status =
      BootServices->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &Count, Handles.OutPtr());
  if (EFI_ERROR(Status) || !Handles || Count == 0 || Option == nullptr) return FALSE;

  // Every handle of the option's disk is examined: the disk itself and each of
  // its partitions, whose path cut at the Hard Drive node is the disk's.
  for (UINTN i = 0; i < Count; ++i) {
    const EFI_HANDLE Handle = Handles.Get()[i];
    if (!IsOnOptionDisk(Handle, Option)) continue;
    EFI_BLOCK_IO_PROTOCOL *BlockIo = HandleInterface<EFI_BLOCK_IO_PROTOCOL>(Handle, EFI_BLOCK_IO_PROTOCOL_GUID);
    if (BlockIo == nullptr) continue;
    // Removable media are never examined.
    if (BlockIo->Media == nullptr || BlockIo->Media->RemovableMedia) continue;
    if (HoldsBitLockerVolume(BlockIo)) return TRUE;
  }
  return FALSE;
}
