// EFI_LOAD_FILE_PROTOCOL: devices, typically network boot, that hand over a
// file by device path instead of offering a file system.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_LOAD_FILE_PROTOCOL;

constexpr EFI_GUID EFI_LOAD_FILE_PROTOCOL_GUID = MakeGuid("56EC3091-954C-11D2-8E3F-00A0C969723B");

// Called with a NULL Buffer (or too small a BufferSize), answers
// EFI_BUFFER_TOO_SMALL with the size needed, or EFI_WARN_FILE_SYSTEM when the
// file is a file system image to be published as a RAM disk.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                          BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8);
