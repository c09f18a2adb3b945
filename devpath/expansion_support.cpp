#include "devpath/expansion_support.h"

#include "core/memory.h"
#include "core/pool.h"
#include "core/services.h"
#include "devpath/device_path.h"

EFI_HANDLE LocateDeviceOnPath(const EFI_GUID &Protocol, const EFI_DEVICE_PATH_PROTOCOL *Path,
                              const EFI_DEVICE_PATH_PROTOCOL **Remaining) {
  if (Path == nullptr) return nullptr;
  // The service advances the pointer it is given, so it works on a copy; *Remaining is written
  // only on success.
  EFI_DEVICE_PATH_PROTOCOL *Cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Device = nullptr;
  if (EFI_ERROR(BootServices->LocateDevicePath(&Protocol, &Cursor, &Device)) || Device == nullptr) return nullptr;
  if (Remaining != nullptr) *Remaining = Cursor;
  return Device;
}

BOOLEAN FullPathsEqual(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  const UINTN Size = DevPathSize(A);
  return Size != 0 && DevPathSize(B) == Size && MemCompare(A, B, Size) == 0;
}

namespace {
IMAGE_SEARCH_SCOPE *RunningSearch = nullptr;
}  // namespace

FULL_PATH_SET::~FULL_PATH_SET() {
  for (UINTN i = 0; i < Count; ++i) PoolFree(Paths[i]);
  PoolFree(Paths);
}

BOOLEAN FULL_PATH_SET::Holds(const EFI_DEVICE_PATH_PROTOCOL *Path) const {
  for (UINTN i = 0; i < Count; ++i)
    if (FullPathsEqual(Path, Paths[i])) return TRUE;
  return FALSE;
}

BOOLEAN FULL_PATH_SET::Add(EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return TRUE;
  if (DevPathSize(Path) == 0 || Holds(Path)) {
    PoolFree(Path);
    return TRUE;
  }
  if (Count == Capacity) {
    const UINTN Grown = Capacity == 0 ? 4 : Capacity * 2;
    auto *Larger = static_cast<EFI_DEVICE_PATH_PROTOCOL **>(
        PoolRealloc(Capacity * sizeof *Paths, Grown * sizeof *Paths, Paths));
    if (Larger == nullptr) {
      PoolFree(Path);
      return FALSE;
    }
    Paths = Larger;
    Capacity = Grown;
  }
  Paths[Count++] = Path;
  return TRUE;
}

BOOLEAN RESUME_CURSOR::Takes(const EFI_DEVICE_PATH_PROTOCOL *Candidate) {
  if (Candidate == nullptr || Ended) return FALSE;
  // A repeat of a path offered earlier in this call stands where that one
  // stood: taking it would hand the caller a path it has had.
  if (Offered.Holds(Candidate)) return FALSE;
  if (TakeNext) return TRUE;
  // Both are well-formed paths, so they differ before the shorter one ends.
  const UINTN Size = DevPathSize(Candidate);
  TakeNext = Size == 0 || Candidate == Previous || MemCompare(Candidate, Previous, Size) == 0;
  return FALSE;
}

VOID RESUME_CURSOR::Pass(EFI_DEVICE_PATH_PROTOCOL *Candidate) {
  if (!Offered.Add(Candidate)) Ended = TRUE;
}

IMAGE_SEARCH_SCOPE::IMAGE_SEARCH_SCOPE() : Outer(RunningSearch) { RunningSearch = this; }

IMAGE_SEARCH_SCOPE::~IMAGE_SEARCH_SCOPE() { RunningSearch = Outer; }

BOOLEAN IMAGE_SEARCH_SCOPE::FirstConnect(EFI_HANDLE Controller) {
  IMAGE_SEARCH_SCOPE *Search = RunningSearch;
  if (Search == nullptr) return TRUE;
  for (UINTN i = 0; i < Search->ConnectedCount; ++i)
    if (Search->Connected[i] == Controller) return FALSE;
  if (Search->ConnectedCount < CONNECTED_SLOTS) Search->Connected[Search->ConnectedCount++] = Controller;
  return TRUE;
}
