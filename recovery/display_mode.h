// Graphics mode of the console chosen for the recovery start.
#pragma once

#include "uefi/base.h"

// Sets the platform's preferred resolution, else the largest mode offered.
VOID SelectDisplayMode();
