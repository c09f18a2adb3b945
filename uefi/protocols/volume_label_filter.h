// VOLUME_LABEL_FILTER_PROTOCOL: lets the platform keep volumes, by label, out of
// the default boot file search.
#pragma once

#include "uefi/base.h"

constexpr EFI_GUID VOLUME_LABEL_FILTER_PROTOCOL_GUID = MakeGuid("7D3EDD82-80E4-49B8-B56C-A5813FE4E324");

// The first member is the platform's own and is never called here; the slot
// only keeps IsLabelExcluded at its place.
typedef VOID(EFIAPI *VOLUME_LABEL_FILTER_UNUSED_MEMBER)(VOID);
// Takes no interface pointer. TRUE: the volume with this label is not offered.
typedef BOOLEAN(EFIAPI *VOLUME_LABEL_FILTER_IS_LABEL_EXCLUDED)(const CHAR16 *VolumeLabel);

struct VOLUME_LABEL_FILTER_PROTOCOL {
  VOLUME_LABEL_FILTER_UNUSED_MEMBER Reserved;
  VOLUME_LABEL_FILTER_IS_LABEL_EXCLUDED IsLabelExcluded;
};
static_assert(offsetof(VOLUME_LABEL_FILTER_PROTOCOL, IsLabelExcluded) == 8);
