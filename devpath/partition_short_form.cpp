#include "devpath/partition_short_form.h"

EFI_DEVICE_PATH_PROTOCOL *ExpandPartitionShortForm(const EFI_DEVICE_PATH_PROTOCOL *) {
  // Partition lookup (the HDDP cache and the block-device scan) is not built
  // yet: no partition is found.
  return nullptr;
}
