// Connecting controllers so that the devices a path search looks for exist:
// every controller at once, or those along one device path.
#pragma once

#include "uefi/protocols/device_path.h"
#include "uefi/status.h"

// Connects every controller recursively, then lets the DXE dispatcher run once.
VOID ConnectAllControllers();

// Connects the controllers along a full device path until its last device
// exists. The DXE dispatcher is allowed to run only at TPL_APPLICATION.
EFI_STATUS ConnectPathControllers(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
