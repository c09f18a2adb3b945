/*
 * Measures and searches device paths, and builds new ones in a caller's fixed buffer.
 * StartPathSize checks node lengths up to the end node, and FindHardDriveNode relies on that
 * before it walks. The append functions share a PATH_BUILDER whose Overflow flag the caller tests
 * once, after the last append.
 */
#include "start/device_path_bytes.h"

namespace {
constexpr UINTN kNodeHeaderSize = 4;

UINTN NodeLength(const UINT8 *Node) { return UINTN(Node[2]) | UINTN(Node[3]) << 8; }
}  // namespace

UINTN StartPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return 0;
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  for (UINTN Offset = 0; Offset + kNodeHeaderSize <= MAX_START_PATH_SIZE;) {
    const UINT8 *Node = Bytes + Offset;
    UINTN Length = NodeLength(Node);
    // A length below 4 could stall the walk, and one past the limit would lead outside the 1024
    // bytes allowed.
    if (Length < kNodeHeaderSize || Length > MAX_START_PATH_SIZE - Offset) return 0;
    // End Entire is exactly its header; callers drop those 4 bytes to append.
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return Length == kNodeHeaderSize ? Offset + Length : 0;
    Offset += Length;
  }
  return 0;
}

const UINT8 *FindHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = StartPathSize(Path);
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  for (UINTN Offset = 0; Offset < Size;) {
    const UINT8 *Node = Bytes + Offset;
    // The exact length matters because BuildShortFormPath copies HARDDRIVE_NODE_LENGTH bytes from
    // the result.
    if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_HARDDRIVE_DP && NodeLength(Node) == HARDDRIVE_NODE_LENGTH)
      return Node;
    Offset += NodeLength(Node);
  }
  return nullptr;
}

VOID PathAppend(PATH_BUILDER *Builder, const VOID *Bytes, UINTN Size) {
  // Overflow sticks, so a smaller later piece cannot land after a gap. Size never exceeds
  // Capacity, so the subtraction cannot wrap.
  if (Builder->Overflow || Size > Builder->Capacity - Builder->Size) {
    Builder->Overflow = TRUE;
    return;
  }
  for (UINTN i = 0; i < Size; ++i) Builder->Data[Builder->Size + i] = static_cast<const UINT8 *>(Bytes)[i];
  Builder->Size += Size;
}

VOID PathAppendFileNode(PATH_BUILDER *Builder, const CHAR16 *Text, UINTN Length) {
  // Length leaves out the terminator: 37 characters give 4 + 38 * 2 = 80 bytes.
  UINTN NodeSize = kNodeHeaderSize + (Length + 1) * sizeof(CHAR16);
  if (NodeSize > 0xFFFF) {
    Builder->Overflow = TRUE;
    return;
  }
  UINT8 Header[kNodeHeaderSize] = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, UINT8(NodeSize), UINT8(NodeSize >> 8)};
  PathAppend(Builder, Header, sizeof(Header));
  PathAppend(Builder, Text, Length * sizeof(CHAR16));
  const CHAR16 Terminator = 0;
  PathAppend(Builder, &Terminator, sizeof(Terminator));
}

VOID PathAppendEnd(PATH_BUILDER *Builder) {
  const UINT8 End[kNodeHeaderSize] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  PathAppend(Builder, End, sizeof(End));
}
