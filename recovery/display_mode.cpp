#include "recovery/display_mode.h"

#include "core/platform_config.h"
#include "core/pool.h"
#include "core/services.h"
#include "uefi/protocols/graphics_output.h"

namespace {
// The information record must reach past both resolutions to be read.
constexpr UINTN MODE_INFORMATION_MIN_SIZE =
    offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) + sizeof(UINT32);
}  // namespace

VOID SelectDisplayMode() {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop =
      HandleInterface<EFI_GRAPHICS_OUTPUT_PROTOCOL>(SystemTable->ConsoleOutHandle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  if (Gop == nullptr) return;
  if (Gop->Mode == nullptr) return;
  const UINT32 MaxMode = Gop->Mode->MaxMode;
  if (MaxMode == 0) {
    Gop->SetMode(Gop, 0);
    return;
  }

  // With a preferred resolution set that no mode offers, mode 0 stays chosen.
  UINT32 Chosen = 0;
  UINT32 BestWidth = 0;
  UINT32 BestHeight = 0;
  for (UINT32 ModeNumber = 0; ModeNumber < MaxMode; ++ModeNumber) {
    UINTN SizeOfInfo = 0;
    PoolPtr<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> Info;
    if (Gop->QueryMode(Gop, ModeNumber, &SizeOfInfo, Info.OutPtr()) != EFI_SUCCESS) {
      // A failed query promises nothing about what it left in Info.
      Info.Release();
      continue;
    }
    if (!Info || SizeOfInfo < MODE_INFORMATION_MIN_SIZE) continue;
    const UINT32 Width = Info->HorizontalResolution;
    const UINT32 Height = Info->VerticalResolution;

    const UINT32 PreferredWidth = PcdGet32(PLATFORM_SETTING::PREFERRED_HORIZONTAL_RESOLUTION);
    const UINT32 PreferredHeight = PcdGet32(PLATFORM_SETTING::PREFERRED_VERTICAL_RESOLUTION);
    if (PreferredWidth != 0 && PreferredHeight != 0) {
      if (Width == PreferredWidth && Height == PreferredHeight) {
        Info.Reset();
        Gop->SetMode(Gop, ModeNumber);
        return;
      }
    } else if (Width > BestWidth || (Width == BestWidth && Height > BestHeight)) {
      // Strictly larger only: among equal modes the lower number stays.
      Chosen = ModeNumber;
      BestWidth = Width;
      BestHeight = Height;
    }
  }
  Gop->SetMode(Gop, Chosen);
}
