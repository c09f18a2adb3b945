// Device paths as they arrive in variables and from other drivers: the bounded
// validity test on the exact bytes, then every primitive and path test the
// driver applies to a path that passed it.
#include <vector>

#include "boot/encrypted_disk.h"
#include "boot/vendor_policy.h"
#include "core/memory.h"
#include "core/pool.h"
#include "devpath/device_path.h"
#include "devpath/option_path.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"

namespace {

using Path = const EFI_DEVICE_PATH_PROTOCOL *;

Path AsPath(const std::vector<uint8_t> &B) { return reinterpret_cast<Path>(B.data()); }

// The bounded test on the bytes as they are; a path that passes is walked by
// every other primitive without a bound, so it must really end inside them.
bool CheckedValid(const std::vector<uint8_t> &B, UINTN Bound) {
  if (B.size() < END_NODE_LENGTH) return false;
  if (!DevPathIsValid(AsPath(B), Bound)) return false;
  const UINTN Size = DevPathSize(AsPath(B));
  fuzz::Require(Size >= END_NODE_LENGTH && Size <= Bound, "a valid path ends within its bound");
  fuzz::Require(DevPathIsValid(AsPath(B), Size), "a valid path fits its own size");
  fuzz::Require(Size == END_NODE_LENGTH || !DevPathIsValid(AsPath(B), Size - 1), "the size is the least bound");
  return true;
}

UINTN EndNodesBeforeEndEntire(Path P) {
  UINTN Count = 0;
  for (; !DevPathIsEndEntire(P); P = DevPathNextNode(P))
    if (P->Type == END_DEVICE_PATH_TYPE) ++Count;
  return Count;
}

void CheckInstances(Path P) {
  const UINTN Size = DevPathSize(P);
  UINTN Taken = 0;
  UINTN Sum = 0;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Rebuilt;
  for (Path Cursor = P; Cursor != nullptr;) {
    UINTN InstanceSize = 0;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Instance(DevPathTakeInstance(&Cursor, &InstanceSize));
    fuzz::Require(Instance.Get() != nullptr, "every instance of a valid path can be taken");
    fuzz::Require(DevPathSize(Instance.Get()) == InstanceSize, "an instance is a valid path of its size");
    fuzz::Require(EndNodesBeforeEndEntire(Instance.Get()) == 0, "an instance holds one instance");
    ++Taken;
    Sum += InstanceSize;
    fuzz::Require(Sum <= Size + 4 * Taken, "instances lie within the path");
    Rebuilt.Reset(DevPathAddInstance(Rebuilt.Get(), Instance.Get()));
    fuzz::Require(Rebuilt.Get() != nullptr, "instances join again");
  }
  fuzz::Require(Taken == EndNodesBeforeEndEntire(P) + 1, "one instance per end node");
  fuzz::Require(DevPathSize(Rebuilt.Get()) == Sum, "joined instances keep their sizes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const UINTN Bound = In.U16();
  const std::vector<uint8_t> A = In.Chunk();
  const std::vector<uint8_t> B = In.Rest();

  fuzz::FuzzPlatform Fuzz;
  // Any bound within the bytes, down to none that fits (0 would mean none).
  if (Bound != 0 && !A.empty()) DevPathIsValid(AsPath(A), Bound < A.size() ? Bound : A.size());
  const bool ValidA = CheckedValid(A, A.size());
  const bool ValidB = CheckedValid(B, B.size());
  if (!ValidA) return 0;

  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Clone(DevPathClone(AsPath(A)));
  fuzz::Require(Clone && MemCompare(Clone.Get(), A.data(), DevPathSize(AsPath(A))) == 0, "a clone is a copy");
  CheckInstances(AsPath(A));

  BOOT_LOAD_OPTION Option = {};
  Option.FilePath = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(AsPath(A));
  IsUsbDevicePath(&Option);
  IsNetworkDevicePath(&Option);
  if (!ValidB) return 0;

  const UINTN SizeA = DevPathSize(AsPath(A));
  const UINTN SizeB = DevPathSize(AsPath(B));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Joined(DevPathConcat(AsPath(A), AsPath(B)));
  fuzz::Require(DevPathSize(Joined.Get()) == SizeA + SizeB - END_NODE_LENGTH, "a join has both paths' nodes");
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Added(DevPathAddInstance(AsPath(A), AsPath(B)));
  fuzz::Require(DevPathSize(Added.Get()) == SizeA + SizeB, "an added instance keeps both paths");
  if (!DevPathIsEndEntire(AsPath(B))) {
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> WithNode(DevPathAddNode(AsPath(A), AsPath(B)));
    fuzz::Require(WithNode.Get() == nullptr ||
                      DevPathSize(WithNode.Get()) == SizeA + DevPathNodeLength(AsPath(B)),
                  "an added node follows the path");
  }
  DevicePathContains(AsPath(A), AsPath(B));
  MatchDiskPath(AsPath(A), AsPath(B));
  return 0;
}
