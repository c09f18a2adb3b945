#include "boot/memory_type_information.h"

// The page-count update is not built yet: no variable is written and the
// platform is never reset from here.
VOID UpdateMemoryTypeInformation(BOOLEAN IsBootCategory) {}
