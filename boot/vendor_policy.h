// The platform's own boot policy: the per-entry enable switch of
// "Velnor_UefiBootOrder", the switches of "Velnor_BootOptions" and the
// blocking bit an option may carry in its vendor tag.
#pragma once

#include "loadopt/load_option.h"

// Bits 3 to 10 of VendorAttributes: the vendor's kind of boot device.
constexpr UINT32 VENDOR_DEVICE_KIND_MASK = 0x000007F8;
constexpr UINT32 VENDOR_DEVICE_KIND_SHIFT = 3;
// Honoured only under LOAD_OPTION_VENDOR_SIGNATURE.
constexpr UINT32 VENDOR_ATTRIBUTE_BOOT_BLOCKED = 0x08000000;

// The two variables' bytes as first read, kept unchanged for the life of the
// driver once both were found (a later edit of the stored record is not seen).
extern BOOLEAN VendorVariablesLoaded;
extern UINT8 *VendorBootOrderCache;
extern UINTN VendorBootOrderCacheSize;
extern UINT8 *VendorBootOptionsCache;
extern UINTN VendorBootOptionsCacheSize;

// Forgets the cache, as a fresh load holds it. Nothing is freed: the bytes
// belonged to the previous load, on the platform it ran on.
VOID ResetVendorPolicyState();

// FALSE when the platform does not allow the option to be booted (NULL too).
BOOLEAN IsBootAllowedByVendorPolicy(const BOOT_LOAD_OPTION *Option);

// Reads both vendor variables into the module cache once; TRUE when both are
// cached. While either is missing every call tries again.
BOOLEAN LoadVendorBootVariables();

// TRUE when the option's path holds a USB or USB class node.
BOOLEAN IsUsbDevicePath(const BOOT_LOAD_OPTION *Option);
