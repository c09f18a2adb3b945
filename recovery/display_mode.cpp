#include "recovery/display_mode.h"

#include "core/debug_log.h"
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
  if (Gop == nullptr || Gop->Mode == nullptr) {
    RL_LOG("display: no Graphics Output on the console, mode left as it is");
    return;
  }
  const UINT32 MaxMode = Gop->Mode->MaxMode;
  if (MaxMode == 0) {
    RL_LOG("display: the console offers no modes, mode 0 set");
    Gop->SetMode(Gop, 0);
    return;
  }

  // With a preferred resolution set that no mode offers, mode 0 stays chosen.
  UINT32 Chosen = 0;
  UINT32 BestWidth = 0;
  UINT32 BestHeight = 0;
  // Only for the narration: what the settings asked for.
  [[maybe_unused]] UINT32 AskedWidth = 0;
  [[maybe_unused]] UINT32 AskedHeight = 0;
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
    AskedWidth = PreferredWidth;
    AskedHeight = PreferredHeight;
    if (PreferredWidth != 0 && PreferredHeight != 0) {
      if (Width == PreferredWidth && Height == PreferredHeight) {
        Info.Reset();
        RL_LOG("display: mode ", ModeNumber, " (", Width, "x", Height, ") of ", MaxMode,
               ", the preferred resolution the settings name");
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
  if (AskedWidth != 0 && AskedHeight != 0)
    RL_LOG("display: preferred ", AskedWidth, "x", AskedHeight, " (the preferred-resolution settings) offered by none of ", MaxMode,
           " modes, mode 0 set");
  else if (BestWidth != 0)
    RL_LOG("display: mode ", Chosen, " (", BestWidth, "x", BestHeight, "), the largest of ", MaxMode,
           " modes (the preferred-resolution settings read ", AskedWidth, ", ", AskedHeight, ")");
  else
    RL_LOG("display: none of ", MaxMode, " modes could be queried, mode 0 set");
  Gop->SetMode(Gop, Chosen);
}
