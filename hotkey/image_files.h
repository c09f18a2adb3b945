// Name GUIDs of the files the whole feature puts into a firmware image, fixed
// for good: the F11 target names the caller by its GUID, and embed-driver
// finds an earlier copy of each file by it. CMakeLists.txt hands the same
// texts to make-ffs; a host test holds the two together.
#pragma once

#include "uefi/base.h"

// RecoveryStart as a firmware APPLICATION file: the caller F11 boots.
constexpr EFI_GUID RECOVERY_START_FILE_GUID = MakeGuid("7AEFFDA6-FB5D-4906-AF41-9794FEFC49E1");
// RecoveryHotKey as a DRIVER file: registers the F11 binding at each start.
constexpr EFI_GUID RECOVERY_HOTKEY_FILE_GUID = MakeGuid("1B37BBE6-DF14-487D-94A2-91BF29EDF4D5");
