// Reading a boot image named by a load option's device path, and the test an
// image must pass to be started.
#pragma once

#include "core/file_buffer.h"
#include "uefi/protocols/device_path.h"

// Walks the full paths of OptionPath after *FullPath (NULL: from the first)
// and returns the first bootable image read from one of them; *FullPath then
// holds that path and *FileSize the image size, both owned by the caller, who
// releases the image with FileBufferFree. An empty buffer, with *FullPath
// NULL and *FileSize 0, when no candidate gave one. The path passed in on
// entry is never freed here. Each full path is tried once: one offered again
// ends the search. Each device the expansion connects is connected once for
// the whole search.
FILE_BUFFER FindBootImage(const EFI_DEVICE_PATH_PROTOCOL *OptionPath, EFI_DEVICE_PATH_PROTOCOL **FullPath,
                          UINTN *FileSize);

// The whole file named by a full device path, read from a firmware volume, a
// file system or a Load File device (in that order), or an empty buffer. A
// file-system or Load File read of a large file lands in pages (FileBufferAlloc);
// a firmware volume's file is the pool buffer the volume allocated.
FILE_BUFFER ReadFileByDevicePath(const EFI_DEVICE_PATH_PROTOCOL *FilePath, UINTN *FileSize);

// TRUE for a PE32 or PE32+ image whose subsystem is EFI application.
BOOLEAN IsBootableImage(const VOID *Buffer, UINTN Size);
