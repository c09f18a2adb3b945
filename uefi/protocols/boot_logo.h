// BOOT_LOGO_PROTOCOL: tells the platform where its boot logo is on screen, so
// that it can be restored or dropped.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"
#include "uefi/protocols/graphics_output.h"

struct BOOT_LOGO_PROTOCOL;

constexpr EFI_GUID BOOT_LOGO_PROTOCOL_GUID = MakeGuid("CDEA2BD3-FC25-4C1C-B97C-B31186064990");

// The logo image and its place on screen; a NULL image with an all-zero
// rectangle reports that no logo is shown any more.
typedef EFI_STATUS(EFIAPI *BOOT_LOGO_SET_LOGO)(BOOT_LOGO_PROTOCOL *This, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Image,
                                               UINTN DestinationX, UINTN DestinationY, UINTN Width,
                                               UINTN Height);

struct BOOT_LOGO_PROTOCOL {
  BOOT_LOGO_SET_LOGO SetLogo;
};
static_assert(offsetof(BOOT_LOGO_PROTOCOL, SetLogo) == 0);
