// Memory type page counts carried over to the platform's next start.
#pragma once

#include "uefi/base.h"

// Stores adjusted counts; may reset the platform for an ordinary boot option
// (IsBootCategory TRUE) when the counts changed and the platform allows it.
VOID UpdateMemoryTypeInformation(BOOLEAN IsBootCategory);
