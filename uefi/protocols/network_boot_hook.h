// NETWORK_BOOT_HOOK_PROTOCOL: lets the platform get ready before a network boot
// attempt.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

constexpr EFI_GUID NETWORK_BOOT_HOOK_PROTOCOL_GUID = MakeGuid("D712FB9D-82CC-446A-82A7-0D88784F5D42");

// Takes no arguments at all. The EFI_STATUS result is an assumption of ours;
// callers ignore it.
typedef EFI_STATUS(EFIAPI *NETWORK_BOOT_HOOK_PREPARE_NETWORK_BOOT)(VOID);

struct NETWORK_BOOT_HOOK_PROTOCOL {
  NETWORK_BOOT_HOOK_PREPARE_NETWORK_BOOT PrepareNetworkBoot;
};
static_assert(offsetof(NETWORK_BOOT_HOOK_PROTOCOL, PrepareNetworkBoot) == 0);
