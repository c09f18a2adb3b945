// Expansion of an option path that starts with a Hard Drive node.
#pragma once

#include "uefi/protocols/device_path.h"

// The one full path of the option's file on the partition the Hard Drive node
// names, or NULL.
EFI_DEVICE_PATH_PROTOCOL *ExpandPartitionShortForm(const EFI_DEVICE_PATH_PROTOCOL *HdPath);
