#include "recovery/cold_reset_gate.h"

// The drive-lock detection and the F11ColdReset mark are not built yet: the
// gate lets every boot through without looking at any drive.
VOID ApplyColdResetGate() {}
