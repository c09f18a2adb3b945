#include "devpath/partition_cache.h"

#include "core/pool.h"
#include "core/services.h"
#include "core/variable.h"
#include "devpath/device_path.h"
#include "uefi/guids.h"

namespace {

// The end node of the instance that starts at Start: End This Instance, End
// Entire or any other end node, as DevPathTakeInstance splits them. The whole
// path must have been checked, so End Entire stops the walk at the latest.
const EFI_DEVICE_PATH_PROTOCOL *InstanceEnd(const EFI_DEVICE_PATH_PROTOCOL *Start) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = Start;
  while (Node->Type != END_DEVICE_PATH_TYPE) Node = DevPathNextNode(Node);
  return Node;
}

UINTN NodeBytes(const EFI_DEVICE_PATH_PROTOCOL *From, const EFI_DEVICE_PATH_PROTOCOL *To) {
  return UINTN(reinterpret_cast<const UINT8 *>(To) - reinterpret_cast<const UINT8 *>(From));
}

// Closes the path after its Limit-th instance. The bytes behind stay in the
// buffer but are no longer part of the path.
VOID KeepInstances(EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Limit) {
  UINTN Count = 0;
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Path;; Node = DevPathNextNode(Node)) {
    if (Node->Type != END_DEVICE_PATH_TYPE) continue;
    if (DevPathIsEndEntire(Node)) return;
    if (++Count == Limit) {
      MemCopy(Node, &END_ENTIRE_NODE, END_NODE_LENGTH);
      return;
    }
  }
}

// PartitionCacheRemove with a status, so that "nothing left" and "out of
// pool" can be told apart.
EFI_STATUS RemoveOverlapping(const EFI_DEVICE_PATH_PROTOCOL *Cache, const EFI_DEVICE_PATH_PROTOCOL *PartitionPath,
                             EFI_DEVICE_PATH_PROTOCOL **Result) {
  *Result = nullptr;
  const UINTN PartitionSize = DevPathSize(PartitionPath);
  if (DevPathSize(Cache) == 0 || PartitionSize == 0) return EFI_INVALID_PARAMETER;
  const UINTN PartitionNodes = PartitionSize - END_NODE_LENGTH;

  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Kept;
  for (const EFI_DEVICE_PATH_PROTOCOL *Cursor = Cache; Cursor != nullptr;) {
    UINTN InstanceSize = 0;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Instance(DevPathTakeInstance(&Cursor, &InstanceSize));
    if (!Instance) return EFI_OUT_OF_RESOURCES;
    const UINTN InstanceNodes = InstanceSize - END_NODE_LENGTH;
    const UINTN Common = InstanceNodes < PartitionNodes ? InstanceNodes : PartitionNodes;
    if (Common == 0 || MemCompare(Instance.Get(), PartitionPath, Common) == 0) continue;
    EFI_DEVICE_PATH_PROTOCOL *Longer = DevPathAddInstance(Kept.Get(), Instance.Get());
    if (Longer == nullptr) return EFI_OUT_OF_RESOURCES;
    Kept.Reset(Longer);
  }
  *Result = Kept.Release();
  return EFI_SUCCESS;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *ReadPartitionCache() {
  VOID *Value = nullptr;
  UINTN Size = 0;
  ReadVariableAlloc(PARTITION_CACHE_VARIABLE_NAME, &HDDP_VARIABLE_GUID, &Value, &Size);
  if (Value == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Cache = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Value);
  // Every later walk of the cache trusts its node lengths, so the path must
  // end within the bytes stored. A size below one node would leave the check
  // without a bound.
  if (Size >= END_NODE_LENGTH && DevPathIsValid(Cache, Size)) return Cache;
  PoolFree(Cache);
  RuntimeServices->SetVariable(PARTITION_CACHE_VARIABLE_NAME, &HDDP_VARIABLE_GUID, 0, 0, nullptr);
  return nullptr;
}

VOID WritePartitionCache(const EFI_DEVICE_PATH_PROTOCOL *Cache) {
  // A size of 0 would delete the variable instead.
  const UINTN Size = DevPathSize(Cache);
  if (Size == 0) return;
  RuntimeServices->SetVariable(PARTITION_CACHE_VARIABLE_NAME, &HDDP_VARIABLE_GUID, PARTITION_CACHE_ATTRIBUTES, Size,
                               Cache);
}

BOOLEAN PartitionCacheHas(const EFI_DEVICE_PATH_PROTOCOL *Cache, const EFI_DEVICE_PATH_PROTOCOL *PartitionPath) {
  const UINTN PartitionSize = DevPathSize(PartitionPath);
  if (DevPathSize(Cache) == 0 || PartitionSize == 0) return FALSE;
  // Compared in place: an instance equals the path when it has the path's
  // nodes, and the path ends where the instance does.
  for (const EFI_DEVICE_PATH_PROTOCOL *Start = Cache;;) {
    const EFI_DEVICE_PATH_PROTOCOL *End = InstanceEnd(Start);
    const UINTN Nodes = NodeBytes(Start, End);
    if (Nodes + END_NODE_LENGTH == PartitionSize && MemCompare(Start, PartitionPath, Nodes) == 0) return TRUE;
    if (DevPathIsEndEntire(End)) return FALSE;
    Start = DevPathNextNode(End);
  }
}

EFI_DEVICE_PATH_PROTOCOL *PartitionCacheRemove(const EFI_DEVICE_PATH_PROTOCOL *Cache,
                                               const EFI_DEVICE_PATH_PROTOCOL *PartitionPath) {
  EFI_DEVICE_PATH_PROTOCOL *Result = nullptr;
  RemoveOverlapping(Cache, PartitionPath, &Result);
  return Result;
}

EFI_STATUS UpdatePartitionCache(EFI_DEVICE_PATH_PROTOCOL **Cache, const EFI_DEVICE_PATH_PROTOCOL *PartitionPath) {
  if (Cache == nullptr || DevPathSize(PartitionPath) == 0) return EFI_INVALID_PARAMETER;
  if (*Cache != nullptr && DevPathSize(*Cache) == 0) return EFI_INVALID_PARAMETER;

  // The old buffer is released only once the new one exists.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Others;
  const EFI_DEVICE_PATH_PROTOCOL *Rest = *Cache;
  if (PartitionCacheHas(*Cache, PartitionPath)) {
    const EFI_STATUS Status = RemoveOverlapping(*Cache, PartitionPath, Others.OutPtr());
    if (EFI_ERROR(Status)) return Status;
    Rest = Others.Get();
  }
  EFI_DEVICE_PATH_PROTOCOL *Updated =
      Rest == nullptr ? DevPathClone(PartitionPath) : DevPathAddInstance(PartitionPath, Rest);
  if (Updated == nullptr) return EFI_OUT_OF_RESOURCES;
  KeepInstances(Updated, PARTITION_CACHE_LIMIT);
  PoolFree(*Cache);
  *Cache = Updated;
  return EFI_SUCCESS;
}
