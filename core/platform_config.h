// Platform configuration values, read by the token numbers the platform fixes.
// Without the platform's PCD protocol every value reads as 0 / FALSE, so each
// measure a token enables stays off.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

constexpr UINTN COLD_RESET_GATE_OFF = 547;
constexpr UINTN PREFERRED_HORIZONTAL_RESOLUTION = 631;
constexpr UINTN PREFERRED_VERTICAL_RESOLUTION = 632;
constexpr UINTN ENCRYPTED_BOOT_MODE_ENABLE = 619;
constexpr UINTN USB_HOSTS_CONNECTED = 527;
constexpr UINTN MEMORY_TYPE_RESET_ENABLE = 629;
// Token 2 of PLATFORM_TOKEN_SPACE_GUID, read through the PI PCD protocol.
constexpr UINTN MEMORY_TYPE_RESET_PERMIT = 2;

BOOLEAN PcdGetBool(UINTN TokenNumber);
UINT32 PcdGet32(UINTN TokenNumber);
// EFI_NOT_FOUND when the platform has no PCD protocol.
EFI_STATUS PcdSetBool(UINTN TokenNumber, BOOLEAN Value);
BOOLEAN PiPcdGetBool(const EFI_GUID *TokenSpace, UINTN TokenNumber);
