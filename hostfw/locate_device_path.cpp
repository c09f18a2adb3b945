// LocateDevicePath: the handle whose device path is the longest node-wise
// prefix of the path asked about.
#include <cstring>

#include "hostfw/handles.h"
#include "uefi/protocols/device_path.h"

namespace hostfw {
namespace {

constexpr UINTN kNodeHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
// A path longer than this has lost its End node; stop rather than walk on.
constexpr UINTN kMaxPathBytes = 65536;

UINTN NodeLength(const UINT8 *node) { return UINTN(node[2]) | (UINTN(node[3]) << 8); }

// Number of nodes of `handlePath` (End excluded) when it is a prefix of
// `path`, with *rest pointing after them; -1 when it is not a prefix.
long PrefixNodes(const UINT8 *handlePath, const UINT8 *path, const UINT8 **rest) {
  long nodes = 0;
  for (UINTN walked = 0; walked < kMaxPathBytes;) {
    if (handlePath[0] == END_DEVICE_PATH_TYPE) {
      *rest = path;
      return nodes;
    }
    if (path[0] == END_DEVICE_PATH_TYPE) return -1;
    const UINTN length = NodeLength(handlePath);
    if (length < kNodeHeader || NodeLength(path) != length || std::memcmp(handlePath, path, length) != 0) return -1;
    handlePath += length;
    path += length;
    walked += length;
    ++nodes;
  }
  return -1;
}

}  // namespace

EFI_STATUS HandleDatabase::LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath,
                                            EFI_HANDLE *device) {
  if (protocol == nullptr || devicePath == nullptr || *devicePath == nullptr || device == nullptr)
    return EFI_INVALID_PARAMETER;
  const UINT8 *path = reinterpret_cast<const UINT8 *>(*devicePath);
  long bestNodes = -1;
  const UINT8 *bestRest = nullptr;
  EFI_HANDLE best = nullptr;
  for (EFI_HANDLE handle : WithProtocol(*protocol)) {
    const auto *handlePath = static_cast<const UINT8 *>(Interface(handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (handlePath == nullptr) continue;
    const UINT8 *rest = nullptr;
    long nodes = PrefixNodes(handlePath, path, &rest);
    // Strictly longer wins, so among equal matches the oldest handle stays.
    if (nodes > bestNodes) {
      bestNodes = nodes;
      bestRest = rest;
      best = handle;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *device = best;
  *devicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(bestRest));
  return EFI_SUCCESS;
}

}  // namespace hostfw
