// Opening a volume's root directory, where every file search on it starts.
#pragma once

#include "uefi/protocols/file.h"

// Root directory of the handle's simple file system, or NULL. The caller
// closes it.
EFI_FILE_PROTOCOL *OpenVolumeRoot(EFI_HANDLE Handle);
