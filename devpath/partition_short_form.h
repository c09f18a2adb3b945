// Expansion of an option path that starts with a Hard Drive node.
#pragma once

#include "uefi/protocols/device_path.h"

// The one full path of the option's file on the partition the Hard Drive node
// names, or NULL.
EFI_DEVICE_PATH_PROTOCOL *ExpandPartitionShortForm(const EFI_DEVICE_PATH_PROTOCOL *HdPath);

// TRUE when a Hard Drive node of Path names the partition HdNode names: same
// partition number, MBR type, signature type and signature. Where the
// partition starts and how long it is play no part.
BOOLEAN PathHasPartition(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *HdNode);
