// Device path operations over packed, unaligned node sequences. Every returned
// path is a new pool buffer owned by the caller; NULL (or 0, or FALSE) is the
// only failure signal and covers bad input and exhausted pool alike.
#pragma once

#include "core/memory.h"
#include "uefi/protocols/device_path.h"

constexpr UINTN END_NODE_LENGTH = 4;
constexpr EFI_DEVICE_PATH_PROTOCOL END_ENTIRE_NODE = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};

inline UINTN DevPathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) { return ReadLe16(Node->Length); }
inline const EFI_DEVICE_PATH_PROTOCOL *DevPathNextNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) +
                                                            DevPathNodeLength(Node));
}
inline EFI_DEVICE_PATH_PROTOCOL *DevPathNextNode(EFI_DEVICE_PATH_PROTOCOL *Node) {
  return const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevPathNextNode(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node)));
}
inline BOOLEAN DevPathIsEndEntire(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
inline BOOLEAN DevPathIsNodeKind(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return Node->Type == Type && Node->SubType == SubType;
}

BOOLEAN DevPathIsValid(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);
UINTN DevPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_DEVICE_PATH_PROTOCOL *DevPathClone(const EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_DEVICE_PATH_PROTOCOL *DevPathConcat(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second);
EFI_DEVICE_PATH_PROTOCOL *DevPathAddNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node);
EFI_DEVICE_PATH_PROTOCOL *DevPathAddInstance(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                             const EFI_DEVICE_PATH_PROTOCOL *Instance);
EFI_DEVICE_PATH_PROTOCOL *DevPathTakeInstance(const EFI_DEVICE_PATH_PROTOCOL **Cursor, UINTN *InstanceSize);
EFI_DEVICE_PATH_PROTOCOL *DevPathForFile(EFI_HANDLE Handle, const CHAR16 *FileName);
// The firmware's own interface: borrowed, never freed.
EFI_DEVICE_PATH_PROTOCOL *DevPathOfHandle(EFI_HANDLE Handle);
