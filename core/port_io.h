// Byte-wide x86 port I/O. The firmware image uses the in/out instructions; the
// host build routes these to the simulated platform.
#pragma once

#include "uefi/base.h"

UINT8 IoRead8(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
