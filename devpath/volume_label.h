// Volume labels, and the platform's say over which volumes the default boot
// file search may offer.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

// The volume's label as a new zero-terminated string in *Label, which must
// hold NULL on entry; the caller frees it. On a failure *Label stays NULL.
EFI_STATUS GetVolumeLabel(EFI_HANDLE Volume, CHAR16 **Label);

// TRUE when the platform's volume label filter excludes the volume. A volume
// whose label cannot be read, or a platform without the filter, excludes
// nothing.
BOOLEAN IsVolumeExcludedByLabel(EFI_HANDLE Volume);
