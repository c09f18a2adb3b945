#include "devpath/ram_disk.h"

#include "core/memory.h"
#include "core/pool.h"
#include "core/services.h"
#include "devpath/device_path.h"
#include "devpath/expansion_support.h"
#include "devpath/file_short_form.h"
#include "uefi/protocols/block_io.h"

EFI_RAM_DISK_PROTOCOL *RamDiskProtocol = nullptr;

VOID ResetRamDiskState() { RamDiskProtocol = nullptr; }

namespace {

// RAM Disk node: StartingAddress, then EndingAddress (inclusive).
constexpr UINTN RAM_DISK_START_OFFSET = 4;
constexpr UINTN RAM_DISK_END_OFFSET = 12;
constexpr UINTN RAM_DISK_RANGE_LENGTH = 20;

// The RAM Disk node that follows the Load File device Path starts at, with
// that device in *Device; NULL when Path leads anywhere else.
const EFI_DEVICE_PATH_PROTOCOL *RamDiskNodeOf(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Device) {
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  const EFI_HANDLE Found = LocateDeviceOnPath(EFI_LOAD_FILE_PROTOCOL_GUID, Path, &Remaining);
  if (Found == nullptr || !DevPathIsNodeKind(Remaining, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP)) return nullptr;
  if (Device != nullptr) *Device = Found;
  return Remaining;
}

// The node's memory as a first address and a page count; FALSE for a node
// too short to hold its range, or a range that ends before it starts.
BOOLEAN RamDiskRange(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_PHYSICAL_ADDRESS *Start, UINTN *Pages) {
  if (DevPathNodeLength(Node) < RAM_DISK_RANGE_LENGTH) return FALSE;
  const UINT8 *Fields = reinterpret_cast<const UINT8 *>(Node);
  const UINT64 First = ReadLe64(Fields + RAM_DISK_START_OFFSET);
  const UINT64 Last = ReadLe64(Fields + RAM_DISK_END_OFFSET);
  if (Last < First) return FALSE;
  *Start = First;
  // Last - First + 1 bytes, counted without overflowing at the top of memory.
  *Pages = UINTN((Last - First) / EFI_PAGE_SIZE + 1);
  return TRUE;
}

BOOLEAN RamDiskStartsAt(EFI_HANDLE RamDisk, EFI_PHYSICAL_ADDRESS Start) {
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath = DevPathOfHandle(RamDisk);
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath != nullptr ? RamDiskNodeOf(DevicePath, nullptr) : nullptr;
  EFI_PHYSICAL_ADDRESS First = 0;
  UINTN Pages = 0;
  return Node != nullptr && RamDiskRange(Node, &First, &Pages) && First == Start;
}

EFI_RAM_DISK_PROTOCOL *LocateRamDiskProtocol() {
  if (RamDiskProtocol == nullptr) RamDiskProtocol = LocateInterface<EFI_RAM_DISK_PROTOCOL>(EFI_RAM_DISK_PROTOCOL_GUID);
  return RamDiskProtocol;
}

// The first Block I/O handle whose path is LoadFileHandle's followed by a RAM
// Disk node (with Start given, one whose memory starts there), into *Found.
// FALSE when the block devices could not be listed; EFI_NOT_FOUND is an
// answer: there are none.
BOOLEAN FindRamDisk(EFI_HANDLE LoadFileHandle, const EFI_PHYSICAL_ADDRESS *Start, EFI_HANDLE *Found) {
  *Found = nullptr;
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  const EFI_STATUS Status =
      BootServices->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &Count, Handles.OutPtr());
  if (Status == EFI_NOT_FOUND) return TRUE;
  if (EFI_ERROR(Status) || !Handles) return FALSE;
  for (UINTN i = 0; i < Count && *Found == nullptr; ++i) {
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath = DevPathOfHandle(Handles.Get()[i]);
    EFI_HANDLE Device = nullptr;
    if (DevicePath == nullptr || RamDiskNodeOf(DevicePath, &Device) == nullptr || Device != LoadFileHandle) continue;
    if (Start == nullptr || RamDiskStartsAt(Handles.Get()[i], *Start)) *Found = Handles.Get()[i];
  }
  return TRUE;
}

// Withdraws the RAM disk on RamDisk, leaving its memory alone. FALSE when it
// stays registered.
BOOLEAN UnregisterRamDisk(EFI_HANDLE RamDisk) {
  EFI_RAM_DISK_PROTOCOL *Protocol = LocateRamDiskProtocol();
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = DevPathOfHandle(RamDisk);
  return Protocol != nullptr && DevicePath != nullptr && !EFI_ERROR(Protocol->Unregister(DevicePath));
}

// Gives back pages of an image loaded at Address, with the RAM disk the
// device made of them when there is one (Loaded). Memory a RAM disk that
// cannot be withdrawn stands on is kept rather than pulled from under it.
VOID GiveBackImage(EFI_HANDLE Loaded, EFI_PHYSICAL_ADDRESS Address, UINTN Pages) {
  if (Loaded == nullptr || UnregisterRamDisk(Loaded)) BootServices->FreePages(Address, Pages);
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *FindRamDiskBootPath(EFI_HANDLE LoadFileHandle, EFI_HANDLE *RamDiskHandle) {
  EFI_HANDLE Found = nullptr;
  FindRamDisk(LoadFileHandle, nullptr, &Found);
  if (RamDiskHandle != nullptr) *RamDiskHandle = Found;
  if (Found == nullptr) return nullptr;
  return ExpandDefaultBootFile(DevPathOfHandle(Found), nullptr);
}

EFI_DEVICE_PATH_PROTOCOL *LoadRamDiskImage(EFI_HANDLE LoadFileHandle, EFI_LOAD_FILE_PROTOCOL *LoadFile,
                                           EFI_DEVICE_PATH_PROTOCOL *FilePath, UINTN Size) {
  const UINTN Pages = PagesFor(Size);
  if (Pages == 0) return nullptr;
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(BootServices->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, Pages, &Address))) return nullptr;
  // Address 0 would read as no buffer at all.
  if (Address == 0) {
    BootServices->FreePages(Address, Pages);
    return nullptr;
  }
  // The device may answer a new size along with a failure; the pages to free
  // are still the ones allocated here.
  if (EFI_ERROR(LoadFile->LoadFile(LoadFile, FilePath, TRUE, &Size, reinterpret_cast<VOID *>(UINTN(Address))))) {
    BootServices->FreePages(Address, Pages);
    return nullptr;
  }

  EFI_HANDLE RamDisk = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Full = FindRamDiskBootPath(LoadFileHandle, &RamDisk);
  if (RamDisk != nullptr && RamDiskStartsAt(RamDisk, Address)) {
    if (Full == nullptr) GiveBackImage(RamDisk, Address, Pages);
    return Full;
  }
  // An earlier RAM disk of the same device came first. With no boot path it
  // is of no further use; with one, it is the result, and the image loaded
  // now is a second copy.
  if (Full == nullptr && RamDisk != nullptr) DestroyRamDisk(DevPathOfHandle(RamDisk));
  // When the block devices cannot be listed, whether a RAM disk was made of
  // the pages is unknown: they are kept.
  EFI_HANDLE Loaded = nullptr;
  if (FindRamDisk(LoadFileHandle, &Address, &Loaded)) GiveBackImage(Loaded, Address, Pages);
  return Full;
}

namespace {
// Bytes of FullPath up to and including its RAM Disk node, 0 when it does
// not lead through a Load File device to one.
UINTN RamDiskPartSize(const EFI_DEVICE_PATH_PROTOCOL *FullPath) {
  if (DevPathSize(FullPath) == 0) return 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = RamDiskNodeOf(FullPath, nullptr);
  if (Node == nullptr) return 0;
  return UINTN(reinterpret_cast<const UINT8 *>(Node) - reinterpret_cast<const UINT8 *>(FullPath)) +
         DevPathNodeLength(Node);
}
}  // namespace

EFI_DEVICE_PATH_PROTOCOL *RamDiskPathOf(const EFI_DEVICE_PATH_PROTOCOL *FullPath) {
  const UINTN Nodes = RamDiskPartSize(FullPath);
  if (Nodes == 0) return nullptr;
  UINT8 *Copy = static_cast<UINT8 *>(PoolAlloc(Nodes + END_NODE_LENGTH));
  if (Copy == nullptr) return nullptr;
  MemCopy(Copy, FullPath, Nodes);
  MemCopy(Copy + Nodes, &END_ENTIRE_NODE, END_NODE_LENGTH);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
}

BOOLEAN CutToRamDiskPath(EFI_DEVICE_PATH_PROTOCOL *FullPath) {
  const UINTN Nodes = RamDiskPartSize(FullPath);
  if (Nodes == 0) return FALSE;
  // The End node fits: the RAM Disk node is followed by at least one.
  MemCopy(reinterpret_cast<UINT8 *>(FullPath) + Nodes, &END_ENTIRE_NODE, END_NODE_LENGTH);
  return TRUE;
}

VOID DestroyRamDisk(const EFI_DEVICE_PATH_PROTOCOL *RamDiskPath) {
  if (DevPathSize(RamDiskPath) == 0) return;
  const EFI_DEVICE_PATH_PROTOCOL *Node = RamDiskNodeOf(RamDiskPath, nullptr);
  EFI_PHYSICAL_ADDRESS Start = 0;
  UINTN Pages = 0;
  // Read before unregistering: RamDiskPath may be the disk handle's own path.
  if (Node == nullptr || !RamDiskRange(Node, &Start, &Pages)) return;
  EFI_RAM_DISK_PROTOCOL *Protocol = LocateRamDiskProtocol();
  if (Protocol == nullptr) return;
  // The path may come from a stored option: the range it names is freed only
  // when it was a registered RAM disk, never on the path's word alone.
  if (EFI_ERROR(Protocol->Unregister(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(RamDiskPath)))) return;
  BootServices->FreePages(Start, Pages);
}
