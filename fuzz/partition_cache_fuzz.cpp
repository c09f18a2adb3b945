// The "HDDP" partition cache as the variable store hands it back, and a Hard
// Drive short form expanded through it: a stored value that is no path within
// its size is dropped, and whatever the cache held, what is written back is a
// well-formed cache of at most 12 instances led by the partition found.
#include <algorithm>
#include <optional>
#include <vector>

#include "core/memory.h"
#include "core/pool.h"
#include "devpath/device_path.h"
#include "devpath/partition_cache.h"
#include "devpath/partition_short_form.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "hostfw/path_builder.h"
#include "hostfw/pe_builder.h"
#include "uefi/guids.h"

namespace {

using Path = const EFI_DEVICE_PATH_PROTOCOL *;

UINTN InstanceCount(Path P) {
  UINTN Count = 1;
  for (; !DevPathIsEndEntire(P); P = DevPathNextNode(P))
    if (P->Type == END_DEVICE_PATH_TYPE) ++Count;
  return Count;
}

// The stored cache, checked as every later reader relies on it; what the
// driver writes itself is exactly the path.
void CheckStoredCache(hostfw::Platform &Platform, const std::optional<std::vector<uint8_t>> &Original) {
  const auto Stored = Platform.GetVariable(PARTITION_CACHE_VARIABLE_NAME, HDDP_VARIABLE_GUID);
  if (!Stored) return;
  fuzz::Require(Stored->size() >= END_NODE_LENGTH && DevPathIsValid(hostfw::AsPath(*Stored), Stored->size()),
                "the stored cache is a path within its size");
  if (Stored != Original)
    fuzz::Require(DevPathSize(hostfw::AsPath(*Stored)) == Stored->size(), "a written cache is exactly its path");
}

void CheckUpdate(Path Cache, const std::vector<uint8_t> &Partition) {
  const Path P = hostfw::AsPath(Partition);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Removed(PartitionCacheRemove(Cache, P));
  if (Removed) fuzz::Require(InstanceCount(Removed.Get()) <= InstanceCount(Cache), "removing adds nothing");
  EFI_DEVICE_PATH_PROTOCOL *Updated = Cache != nullptr ? DevPathClone(Cache) : nullptr;
  fuzz::Require(Cache == nullptr || Updated != nullptr, "a valid cache clones");
  fuzz::Require(UpdatePartitionCache(&Updated, P) == EFI_SUCCESS, "a valid cache takes a valid partition");
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Owned(Updated);
  fuzz::Require(DevPathSize(Updated) != 0, "the updated cache is a path");
  fuzz::Require(InstanceCount(Updated) <= PARTITION_CACHE_LIMIT, "at most 12 instances are kept");
  fuzz::Require(PartitionCacheHas(Updated, P), "the partition is in the updated cache");
  Path Cursor = Updated;
  UINTN FirstSize = 0;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> First(DevPathTakeInstance(&Cursor, &FirstSize));
  fuzz::Require(First && FirstSize == DevPathSize(P) && MemCompare(First.Get(), P, FirstSize) == 0,
                "the partition leads the cache");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const UINT8 Flags = In.U8();
  std::vector<uint8_t> Hddp = In.Chunk();
  const std::vector<uint8_t> Partition = In.Rest();

  // A real partition holding the option's file.
  fuzz::FuzzPlatform Fuzz;
  hostfw::Platform &Platform = Fuzz.platform;
  Platform.StartDriver();
  EFI_HANDLE Disk = Platform.disks.AddGptDisk(hostfw::Path({hostfw::PciNode(0, 2)}), {.Blocks = 256});
  EFI_HANDLE Volume =
      Platform.disks.AddGptVolume(Disk, hostfw::VolumeSpec{{{u"EFI\\app.efi", hostfw::BuildPeImage({})}}}, 64);
  const hostfw::Bytes Real = hostfw::PathBytes(DevPathOfHandle(Volume));
  // The cache may name the real partition too: first, or after what it holds.
  hostfw::Bytes RealInstance = Real;
  std::copy_n(hostfw::EndInstance().begin(), END_NODE_LENGTH, RealInstance.end() - END_NODE_LENGTH);
  const bool HddpValid = Hddp.size() >= END_NODE_LENGTH && DevPathIsValid(hostfw::AsPath(Hddp), Hddp.size());
  if ((Flags & 2) && HddpValid) {
    Hddp.resize(DevPathSize(hostfw::AsPath(Hddp)) - END_NODE_LENGTH);
    Hddp = hostfw::Cat({Hddp, hostfw::EndInstance(), Real});
  } else if (Flags & 4) {
    Hddp = hostfw::Cat({HddpValid ? RealInstance : Real, HddpValid ? Hddp : hostfw::Bytes{}});
  }
  const bool Stored = (Flags & 1) && !Hddp.empty();
  if (Stored) Fuzz.SetVariable(PARTITION_CACHE_VARIABLE_NAME, HDDP_VARIABLE_GUID, 3, Hddp);
  const std::optional<std::vector<uint8_t>> Original = Stored ? std::optional(Hddp) : std::nullopt;

  {
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Cache(ReadPartitionCache());
    CheckStoredCache(Platform, Original);
    if (Cache) fuzz::Require(Stored && DevPathSize(Cache.Get()) <= Hddp.size(), "a cache comes from the variable");
    // The pure operations, on any single-instance partition path that is valid.
    if (Partition.size() >= END_NODE_LENGTH && DevPathIsValid(hostfw::AsPath(Partition), Partition.size()) &&
        InstanceCount(hostfw::AsPath(Partition)) == 1) {
      PartitionCacheHas(Cache.Get(), hostfw::AsPath(Partition));
      CheckUpdate(Cache.Get(), Partition);
    }
  }
  // Exactly a malformed cache is dropped (the expansion below stores a new one).
  if (Stored) {
    const bool WellFormed = Hddp.size() >= END_NODE_LENGTH && DevPathIsValid(hostfw::AsPath(Hddp), Hddp.size());
    fuzz::Require(Platform.variables.Exists(PARTITION_CACHE_VARIABLE_NAME, HDDP_VARIABLE_GUID) == WellFormed,
                  "exactly a malformed cache is dropped");
  }

  // Found through whatever the cache says, or through the scan.
  const hostfw::Bytes Option =
      hostfw::Cat({Platform.disks.HardDriveNodeOf(Volume), hostfw::FileNode(u"EFI\\app.efi"), hostfw::EndEntire()});
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Full(ExpandPartitionShortForm(hostfw::AsPath(Option)));
  fuzz::Require(Full.Get() != nullptr, "the partition is found whatever the cache held");
  fuzz::Require(DevPathSize(Full.Get()) != 0, "the full path is a path");
  CheckStoredCache(Platform, Original);
  const auto After = Platform.GetVariable(PARTITION_CACHE_VARIABLE_NAME, HDDP_VARIABLE_GUID);
  fuzz::Require(After.has_value(), "a found partition leaves a cache");
  // Only a cache the driver wrote itself is capped; a hit on the first stored
  // instance writes nothing.
  if (!Stored || *After != Hddp) {
    fuzz::Require(InstanceCount(hostfw::AsPath(*After)) <= PARTITION_CACHE_LIMIT, "the written cache is capped");
    fuzz::Require(PathHasPartition(hostfw::AsPath(*After), hostfw::AsPath(Platform.disks.HardDriveNodeOf(Volume))),
                  "the written cache leads with the partition found");
  }
  return 0;
}
