#include "devpath/partition_short_form.h"

#include "core/debug_log.h"
#include "core/pool.h"
#include "core/services.h"
#include "devpath/boot_path_expansion.h"
#include "devpath/connect_controllers.h"
#include "devpath/device_path.h"
#include "devpath/partition_cache.h"
#include "uefi/protocols/block_io.h"

namespace {

// A node too short for the fields compared would have them read from
// whatever follows it.
BOOLEAN IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevPathIsNodeKind(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) &&
         DevPathNodeLength(Node) >= HARDDRIVE_NODE_LENGTH;
}

BOOLEAN SamePartition(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  const UINT8 *a = reinterpret_cast<const UINT8 *>(A);
  const UINT8 *b = reinterpret_cast<const UINT8 *>(B);
  // The signature, MBR type and signature type lie together at the end.
  return MemCompare(a + HARDDRIVE_PARTITION_NUMBER_OFFSET, b + HARDDRIVE_PARTITION_NUMBER_OFFSET, 4) == 0 &&
         MemCompare(a + HARDDRIVE_SIGNATURE_OFFSET, b + HARDDRIVE_SIGNATURE_OFFSET,
                    HARDDRIVE_NODE_LENGTH - HARDDRIVE_SIGNATURE_OFFSET) == 0;
}

// The option's file on one partition: the partition's device path with the
// option's nodes after the Hard Drive node, expanded once more.
EFI_DEVICE_PATH_PROTOCOL *FullPathOnPartition(const EFI_DEVICE_PATH_PROTOCOL *PartitionPath,
                                              const EFI_DEVICE_PATH_PROTOCOL *Rest) {
  // Such a path would be a short form again and bring the expansion straight
  // back here, without end.
  if (DevPathIsNodeKind(PartitionPath, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) return nullptr;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Candidate(DevPathConcat(PartitionPath, Rest));
  if (!Candidate) return nullptr;
  // A call back into the iterator above: the partition's path with the rest
  // of the option can be of any kind again, and only the iterator knows them
  // all.
  return NextFullBootPath(Candidate.Get(), nullptr);
}

// Tries the cached partitions in order. A hit through any but the first one
// moves it to the front of the stored cache.
EFI_DEVICE_PATH_PROTOCOL *FromCache(EFI_DEVICE_PATH_PROTOCOL **Cache, const EFI_DEVICE_PATH_PROTOCOL *HdNode,
                                    const EFI_DEVICE_PATH_PROTOCOL *Rest) {
  UINTN Index = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Cursor = *Cache; Cursor != nullptr; ++Index) {
    const EFI_DEVICE_PATH_PROTOCOL *Before = Cursor;
    UINTN Size = 0;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Instance(DevPathTakeInstance(&Cursor, &Size));
    if (!Instance) {
      if (Cursor == Before) break;
      continue;
    }
    if (!PathHasPartition(Instance.Get(), HdNode) || EFI_ERROR(ConnectPathControllers(Instance.Get()))) continue;
    EFI_DEVICE_PATH_PROTOCOL *Full = FullPathOnPartition(Instance.Get(), Rest);
    if (Full == nullptr) continue;
    if (Index != 0 && !EFI_ERROR(UpdatePartitionCache(Cache, Instance.Get()))) WritePartitionCache(*Cache);
    RL_LOG("expansion: partition found through HDDP entry ", Index + 1);
    return Full;
  }
  return nullptr;
}

// Connects everything and looks at every block device; the partition found
// goes to the front of the stored cache.
EFI_DEVICE_PATH_PROTOCOL *FromScan(EFI_DEVICE_PATH_PROTOCOL **Cache, const EFI_DEVICE_PATH_PROTOCOL *HdNode,
                                   const EFI_DEVICE_PATH_PROTOCOL *Rest) {
  ConnectAllControllers();
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &Count,
                                                 Handles.OutPtr())) ||
      !Handles)
    return nullptr;
  for (UINTN i = 0; i < Count; ++i) {
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath = DevPathOfHandle(Handles.Get()[i]);
    if (DevicePath == nullptr || !PathHasPartition(DevicePath, HdNode)) continue;
    EFI_DEVICE_PATH_PROTOCOL *Full = FullPathOnPartition(DevicePath, Rest);
    if (Full == nullptr) continue;
    if (!EFI_ERROR(UpdatePartitionCache(Cache, DevicePath))) WritePartitionCache(*Cache);
    RL_LOG("expansion: partition found on block device ", i + 1, " of ", Count);
    return Full;
  }
  return nullptr;
}

}  // namespace

BOOLEAN PathHasPartition(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *HdNode) {
  if (HdNode == nullptr || !IsHardDriveNode(HdNode) || DevPathSize(Path) == 0) return FALSE;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevPathIsEndEntire(Node); Node = DevPathNextNode(Node))
    if (IsHardDriveNode(Node) && SamePartition(Node, HdNode)) return TRUE;
  return FALSE;
}

EFI_DEVICE_PATH_PROTOCOL *ExpandPartitionShortForm(const EFI_DEVICE_PATH_PROTOCOL *HdPath) {
  if (DevPathSize(HdPath) == 0 || !IsHardDriveNode(HdPath)) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Rest = DevPathNextNode(HdPath);
  EFI_DEVICE_PATH_PROTOCOL *Cache = ReadPartitionCache();
  EFI_DEVICE_PATH_PROTOCOL *Full = FromCache(&Cache, HdPath, Rest);
  // Only when no cached partition serves: connecting every controller is slow.
  if (Full == nullptr) {
    RL_LOG("expansion: no HDDP entry serves, every controller connected and scanned");
    Full = FromScan(&Cache, HdPath, Rest);
  }
  PoolFree(Cache);
  return Full;
}
