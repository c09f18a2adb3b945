// GUIDs of the PI architectural protocols the DXE core installs once the
// services behind them work. The driver never calls these protocols; its
// firmware file waits for them so that the services it uses are real when
// its entry point runs.
#pragma once

#include "uefi/base.h"

// GetVariable / GetNextVariableName work.
constexpr EFI_GUID EFI_VARIABLE_ARCH_PROTOCOL_GUID = MakeGuid("1E5668E2-8481-11D4-BCF1-0080C73C8881");
// SetVariable works, non-volatile variables included.
constexpr EFI_GUID EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID = MakeGuid("6441F818-6362-4E44-B570-7DBA31DD2453");
// ResetSystem works.
constexpr EFI_GUID EFI_RESET_ARCH_PROTOCOL_GUID = MakeGuid("27CFAC88-46CC-11D4-9A38-0090273FC14D");
// LoadImage consults the platform's image authentication policy.
constexpr EFI_GUID EFI_SECURITY_ARCH_PROTOCOL_GUID = MakeGuid("A46423E3-4617-49F1-B9FF-D1BFA9115839");
