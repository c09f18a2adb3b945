// Bounded walks over device paths this application builds from what the
// firmware hands it (its own loaded image, a volume's path).
#pragma once

#include "uefi/protocols/device_path.h"

// Paths longer than this are not ours to copy into an option.
constexpr UINTN MAX_START_PATH_SIZE = 1024;

// Size up to and including End Entire; 0 when a node is shorter than its
// header, End Entire is not 4 bytes, or none comes within
// MAX_START_PATH_SIZE bytes.
UINTN StartPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);

// The first Hard Drive media node, or NULL.
const UINT8 *FindHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Path);

// A path under construction in a caller's buffer.
struct PATH_BUILDER {
  UINT8 *Data;
  UINTN Capacity;
  UINTN Size;
  BOOLEAN Overflow;
};
VOID PathAppend(PATH_BUILDER *Builder, const VOID *Bytes, UINTN Size);
// A File Path media node for Text (terminator included).
VOID PathAppendFileNode(PATH_BUILDER *Builder, const CHAR16 *Text, UINTN Length);
VOID PathAppendEnd(PATH_BUILDER *Builder);
