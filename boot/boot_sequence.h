// One boot attempt of one load option, from the argument checks to the
// clean-up after the started image returns.
#pragma once

#include "loadopt/load_option.h"

// The entry the recovery launch uses: the network-boot hook and a clear text
// console around BootLoadOption. The outcome is the record's BootStatus.
VOID LaunchLoadOption(BOOT_LOAD_OPTION *Option);

// Boots the record; the outcome lands in its BootStatus. NULL does nothing.
VOID BootLoadOption(BOOT_LOAD_OPTION *Option);

