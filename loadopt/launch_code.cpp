/*
 * Replaces a two-byte launch code in an image's load options with the shared static block,
 * refilled at each hand-over.
 */
#include "loadopt/launch_code.h"

#include "core/memory.h"
#include "uefi/protocols/loaded_image.h"

UINT8 LaunchArguments[LAUNCH_ARGUMENTS_SIZE];
LAUNCH_BLOCK LaunchBlock;

VOID ResetLaunchCodeState() {
  MemZero(LaunchArguments, sizeof LaunchArguments);
  MemZero(&LaunchBlock, sizeof LaunchBlock);
}

VOID ExpandLaunchCode(EFI_LOADED_IMAGE_PROTOCOL *LoadedImage) {
  // An already expanded image has 34 bytes of options, so a second call changes nothing.
  if (LoadedImage == nullptr || LoadedImage->LoadOptions == nullptr || LoadedImage->LoadOptionsSize != 2) return;
  const UINT16 Code = ReadLe16(LoadedImage->LoadOptions);
  if (Code != LAUNCH_CODE_A && Code != LAUNCH_CODE_B) return;
  // Low byte first: 0x0F11 is stored as 0x11, 0x0F.
  WriteLe16(LaunchBlock.Code, Code);
  MemCopy(LaunchBlock.Arguments, LaunchArguments, sizeof LaunchArguments);
  LoadedImage->LoadOptionsSize = sizeof LaunchBlock;
  LoadedImage->LoadOptions = &LaunchBlock;
}
