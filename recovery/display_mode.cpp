#include "recovery/display_mode.h"

// The graphics mode choice is not built yet: the console keeps the mode it has.
VOID SelectDisplayMode() {}
