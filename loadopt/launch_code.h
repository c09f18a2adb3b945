// The launch-code hand-over: a started image whose two bytes of load options
// hold a launch code receives the code followed by the launch arguments.
#pragma once

#include "uefi/base.h"

struct EFI_LOADED_IMAGE_PROTOCOL;

constexpr UINT16 LAUNCH_CODE_A = 0x00F0;
constexpr UINT16 LAUNCH_CODE_B = 0x0F11;
constexpr UINTN LAUNCH_ARGUMENTS_SIZE = 32;

// Launch code (little-endian) followed by a copy of LaunchArguments; byte
// arrays keep the record at exactly 34 bytes with no padding.
struct LAUNCH_BLOCK {
  UINT8 Code[2];
  UINT8 Arguments[LAUNCH_ARGUMENTS_SIZE];
};
static_assert(sizeof(LAUNCH_BLOCK) == 34);

// Cleared at start-up and never written afterwards, so an image always sees
// zeros here; the buffers live for the driver's lifetime because a started
// image may keep pointing at them.
extern UINT8 LaunchArguments[LAUNCH_ARGUMENTS_SIZE];
extern LAUNCH_BLOCK LaunchBlock;
// Both buffers as a fresh load holds them: zeros.
VOID ResetLaunchCodeState();

VOID ExpandLaunchCode(EFI_LOADED_IMAGE_PROTOCOL *LoadedImage);
