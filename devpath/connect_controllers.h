// Connecting the controllers a device path search needs to see its devices.
#pragma once

#include "uefi/base.h"

// Connects every controller recursively, then lets the DXE dispatcher run once.
VOID ConnectAllControllers();
