// RECOVERY_LAUNCH_PROTOCOL as this project's own code names it: the GUID as a
// constant (the public header gives platforms the initializer), and the
// interface's layout pinned.
#pragma once

#include "uefi/base.h"
// After our base header, as a platform includes it after its own.
#include "include/recovery_launch.h"

constexpr EFI_GUID RECOVERY_LAUNCH_GUID = RECOVERY_LAUNCH_PROTOCOL_GUID;

static_assert(offsetof(RECOVERY_LAUNCH_PROTOCOL, LaunchRecovery) == 0);
static_assert(sizeof(RECOVERY_LAUNCH_PROTOCOL) == 8);
