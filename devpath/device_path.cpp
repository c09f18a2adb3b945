/*
 * Builds, measures and splits device paths held as packed nodes, each starting with a type, a
 * subtype and a 16-bit length. DevPathIsValid is the gate: DevPathSize returns 0 for a path it
 * rejects, and cloning, concatenation and instance building check that size before they copy.
 * Where two parts are joined, the End node of the front part is dropped or rewritten, so the
 * result has a single End Entire node, at its very end. Input paths are left unchanged;
 * DevPathTakeInstance advances only the caller's cursor.
 */
#include "devpath/device_path.h"

#include "core/pool.h"
#include "core/services.h"

namespace {
constexpr UINTN MAX_UINTN = ~UINTN(0);
// A node's Length is 16 bits: a File Path node holds at most this many bytes of
// name, terminator included.
constexpr UINTN MAX_FILE_NAME_BYTES = 0xFFFF - 4;

const UINT8 *Bytes(const EFI_DEVICE_PATH_PROTOCOL *P) { return reinterpret_cast<const UINT8 *>(P); }

EFI_DEVICE_PATH_PROTOCOL *NewEndNode() {
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(END_NODE_LENGTH, &END_ENTIRE_NODE));
}
}  // namespace

// A MaxSize of 0 means no bound. Otherwise the End node must fit as well: with MaxSize 20, nodes
// totalling 16 bytes pass and 17 fail.
BOOLEAN DevPathIsValid(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  if (Path == nullptr) return FALSE;
  if (MaxSize != 0 && MaxSize < END_NODE_LENGTH) return FALSE;
  const UINTN Bound = MaxSize == 0 ? MAX_UINTN : MaxSize;
  UINTN Total = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!DevPathIsEndEntire(Node)) {
    const UINTN Length = DevPathNodeLength(Node);
    // A length below the 4-byte header, 0 above all, would leave the walk stuck or land it inside
    // the same node.
    if (Length < END_NODE_LENGTH) return FALSE;
    if (Total > MAX_UINTN - Length) return FALSE;
    Total += Length;
    // Keeping four bytes free also means that the next node's header lies within the bound before
    // the loop reads it.
    if (Total > Bound - END_NODE_LENGTH) return FALSE;
    // A file name is read as CHAR16s up to its terminator: only a node of
    // whole characters whose last one is zero holds one.
    if (DevPathIsNodeKind(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) &&
        ((Length & 1) != 0 || ReadLe16(Bytes(Node) + Length - 2) != 0))
      return FALSE;
    Node = DevPathNextNode(Node);
  }
  // The loop ended on type and subtype alone; the length must be exact too, since the other
  // functions count the End node as 4 bytes.
  return DevPathNodeLength(Node) == END_NODE_LENGTH;
}

UINTN DevPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (!DevPathIsValid(Path, 0)) return 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!DevPathIsEndEntire(Node)) Node = DevPathNextNode(Node);
  // End Instance nodes do not stop the walk, so the size covers all instances of the path.
  return UINTN(Bytes(Node) - Bytes(Path)) + END_NODE_LENGTH;
}

EFI_DEVICE_PATH_PROTOCOL *DevPathClone(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINTN Size = DevPathSize(Path);
  if (Size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(Size, Path));
}

EFI_DEVICE_PATH_PROTOCOL *DevPathConcat(const EFI_DEVICE_PATH_PROTOCOL *First,
                                        const EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == nullptr) return Second == nullptr ? NewEndNode() : DevPathClone(Second);
  if (Second == nullptr) return DevPathClone(First);
  const UINTN FirstSize = DevPathSize(First);
  const UINTN SecondSize = DevPathSize(Second);
  if (FirstSize == 0 || SecondSize == 0) return nullptr;
  // Only First loses its End node: sizes of 24 and 12 give 20 + 12 = 32 bytes.
  const UINTN FirstNodes = FirstSize - END_NODE_LENGTH;
  UINT8 *Result = static_cast<UINT8 *>(PoolAlloc(FirstNodes + SecondSize));
  if (Result == nullptr) return nullptr;
  MemCopy(Result, First, FirstNodes);
  MemCopy(Result + FirstNodes, Second, SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

EFI_DEVICE_PATH_PROTOCOL *DevPathAddNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr) return Path == nullptr ? NewEndNode() : DevPathClone(Path);
  const UINTN Length = DevPathNodeLength(Node);
  if (Length < END_NODE_LENGTH) return nullptr;
  // DevPathConcat takes whole paths, so the lone node first gets an End node of its own in a
  // temporary copy.
  PoolPtr<UINT8> Single(static_cast<UINT8 *>(PoolAlloc(Length + END_NODE_LENGTH)));
  if (!Single) return nullptr;
  MemCopy(Single.Get(), Node, Length);
  MemCopy(Single.Get() + Length, &END_ENTIRE_NODE, END_NODE_LENGTH);
  return DevPathConcat(Path, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Single.Get()));
}

EFI_DEVICE_PATH_PROTOCOL *DevPathAddInstance(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                             const EFI_DEVICE_PATH_PROTOCOL *Instance) {
  if (Path == nullptr) return DevPathClone(Instance);
  if (Instance == nullptr) return nullptr;
  const UINTN PathSize = DevPathSize(Path);
  const UINTN InstanceSize = DevPathSize(Instance);
  if (PathSize == 0 || InstanceSize == 0) return nullptr;
  UINT8 *Result = static_cast<UINT8 *>(PoolAlloc(PathSize + InstanceSize));
  if (Result == nullptr) return nullptr;
  MemCopy(Result, Path, PathSize);
  // Byte 1 of the End node is its subtype; as End Instance it lets a walk continue into the
  // appended instance instead of stopping here.
  Result[PathSize - END_NODE_LENGTH + 1] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  MemCopy(Result + PathSize, Instance, InstanceSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

EFI_DEVICE_PATH_PROTOCOL *DevPathTakeInstance(const EFI_DEVICE_PATH_PROTOCOL **Cursor, UINTN *InstanceSize) {
  if (Cursor == nullptr || *Cursor == nullptr) {
    *InstanceSize = 0;
    return nullptr;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Start = *Cursor;
  if (!DevPathIsValid(Start, 0)) return nullptr;

  // Either kind of End node stops this walk, so one instance is taken. The cursor then moves to
  // the next instance, or becomes null after the last.
  const EFI_DEVICE_PATH_PROTOCOL *End = Start;
  while (End->Type != END_DEVICE_PATH_TYPE) End = DevPathNextNode(End);
  const UINTN Nodes = UINTN(Bytes(End) - Bytes(Start));
  *InstanceSize = Nodes + END_NODE_LENGTH;
  *Cursor = DevPathIsEndEntire(End) ? nullptr : DevPathNextNode(End);

  UINT8 *Copy = static_cast<UINT8 *>(PoolAlloc(Nodes + END_NODE_LENGTH));
  if (Copy == nullptr) return nullptr;
  MemCopy(Copy, Start, Nodes);
  // An End Instance node is replaced by End Entire here, which makes the copy a complete path by
  // itself.
  MemCopy(Copy + Nodes, &END_ENTIRE_NODE, END_NODE_LENGTH);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
}

EFI_DEVICE_PATH_PROTOCOL *DevPathForFile(EFI_HANDLE Handle, const CHAR16 *FileName) {
  const UINTN NameSize = WStrSize(FileName);
  // A name too long for one node would be cut short; no such path is built.
  if (NameSize > MAX_FILE_NAME_BYTES) return nullptr;
  // Four bytes hold the node's type, subtype and length. A NameSize of 6 gives a node of 10 bytes
  // with the terminator at offset 8.
  const UINTN NodeLength = NameSize + 4;
  // The result is the handle's path without its End node, then the file
  // node, built in place: one allocation, as DevPathConcat would size it.
  const EFI_DEVICE_PATH_PROTOCOL *Base = Handle != nullptr ? DevPathOfHandle(Handle) : nullptr;
  UINTN BaseNodes = 0;
  if (Base != nullptr) {
    const UINTN BaseSize = DevPathSize(Base);
    if (BaseSize == 0) return nullptr;
    BaseNodes = BaseSize - END_NODE_LENGTH;
  }
  UINT8 *Path = static_cast<UINT8 *>(PoolAlloc(BaseNodes + NodeLength + END_NODE_LENGTH));
  if (Path == nullptr) return nullptr;
  MemCopy(Path, Base, BaseNodes);
  UINT8 *Node = Path + BaseNodes;
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_FILEPATH_DP;
  WriteLe16(Node + 2, UINT16(NodeLength));
  if (FileName != nullptr) MemCopy(Node + 4, FileName, NameSize - 2);
  WriteLe16(Node + 4 + NameSize - 2, 0);
  MemCopy(Node + NodeLength, &END_ENTIRE_NODE, END_NODE_LENGTH);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

EFI_DEVICE_PATH_PROTOCOL *DevPathOfHandle(EFI_HANDLE Handle) {
  return HandleInterface<EFI_DEVICE_PATH_PROTOCOL>(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
}
