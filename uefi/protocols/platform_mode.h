// PLATFORM_MODE_PROTOCOL: reads and writes the platform's 32-bit operating mode.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

constexpr EFI_GUID PLATFORM_MODE_PROTOCOL_GUID = MakeGuid("1759F9A6-8B86-42FB-BCBF-EA9871BFAE49");

// Neither takes an interface pointer. ReadMode fills *Mode; WriteMode sets the
// mode to *Mode.
typedef EFI_STATUS(EFIAPI *PLATFORM_MODE_READ_MODE)(UINT32 *Mode);
typedef EFI_STATUS(EFIAPI *PLATFORM_MODE_WRITE_MODE)(UINT32 *Mode);

struct PLATFORM_MODE_PROTOCOL {
  PLATFORM_MODE_READ_MODE ReadMode;
  PLATFORM_MODE_WRITE_MODE WriteMode;
};
static_assert(offsetof(PLATFORM_MODE_PROTOCOL, WriteMode) == 8);
