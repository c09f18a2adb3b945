// VARIABLE_WRITE_LOCK_PROTOCOL: the firmware's service that refuses every later
// write to a named variable until the next start.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

struct VARIABLE_WRITE_LOCK_PROTOCOL;

constexpr EFI_GUID VARIABLE_WRITE_LOCK_PROTOCOL_GUID = MakeGuid("CD3D0A05-9E24-437C-A891-1EE053DB7638");

typedef EFI_STATUS(EFIAPI *VARIABLE_WRITE_LOCK_LOCK_VARIABLE)(VARIABLE_WRITE_LOCK_PROTOCOL *This,
                                                              const CHAR16 *VariableName,
                                                              const EFI_GUID *VendorGuid);

struct VARIABLE_WRITE_LOCK_PROTOCOL {
  VARIABLE_WRITE_LOCK_LOCK_VARIABLE LockVariable;
};
static_assert(sizeof(VARIABLE_WRITE_LOCK_PROTOCOL) == 8);
