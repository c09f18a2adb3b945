// What a load option's device path leads to, judged from its nodes alone.
#pragma once

#include "loadopt/load_option.h"

// TRUE when the record's FilePath holds an IPv4 or IPv6 messaging node.
BOOLEAN IsNetworkDevicePath(const BOOT_LOAD_OPTION *Option);
