// Shared pieces of the test applications that run on real firmware: a clean
// output channel (the QEMU debug console port, untouched by the firmware's own
// console), power-off, and the device-path building the apps need to find
// files next to themselves. Nothing here comes from the driver.
#pragma once

#include "uefi/protocols/device_path.h"
#include "uefi/protocols/file.h"
#include "uefi/tables.h"

// Every line a test app writes starts with this, so a scenario can pick its
// lines out of the log.
#define E2E_PREFIX "RL-E2E: "

// Namespace of the variables the test apps and the test platform keep for
// themselves (a launch counter across resets).
constexpr EFI_GUID E2E_VARIABLE_GUID = MakeGuid("C0E2E7E5-4C52-4E2E-9A11-5A6E2E7E5701");
// How many times the launcher calls LaunchRecovery in one start (UINT32,
// volatile, written by the test platform when its configuration asks).
constexpr const CHAR16 *E2E_LAUNCHES_PER_START_NAME = u"RL-E2E-LaunchesPerStart";

// Raw output to the debug console port.
VOID DebugPrint(const CHAR8 *Text);
// CHAR16 text, each unit outside printable ASCII written as '?'.
VOID DebugPrintWide(const CHAR16 *Text);
// UTF-16 text as UTF-8, at most MaxUnits code units: what a platform component
// was handed, readable in the log whatever the language. A lone surrogate
// comes out as U+FFFD.
VOID DebugPrintUtf16(const CHAR16 *Text, UINTN MaxUnits);
// Registry format, upper-case: 8-4-4-4-12 hex digits.
VOID DebugPrintGuid(const EFI_GUID *Guid);
// "0x" followed by 16 hex digits.
VOID DebugPrintHex(UINT64 Value);

// Lower-case hex pairs, no separators: what a scenario compares byte for byte.
VOID DebugPrintBytes(const VOID *Bytes, UINTN Size);
VOID DebugPrintDecimal(UINT64 Value);

// A line built from pieces: E2eBegin, prints, E2eEnd.
VOID E2eBegin();
VOID E2eEnd();
// "RL-E2E: <Text>\n".
VOID E2eLine(const CHAR8 *Text);
// "RL-E2E: <Text> 0x<Status>\n".
VOID E2eStatusLine(const CHAR8 *Text, EFI_STATUS Status);

// Ends the QEMU run; does not return. Through QEMU's isa-debug-exit device
// when the run has one (QEMU status 33), else by the firmware's power-off.
[[noreturn]] VOID PowerOff(EFI_SYSTEM_TABLE *SystemTable);

// The whole variable in a new pool buffer, which the caller frees; NULL when it
// does not exist or cannot be read. Size and Attributes receive its size and
// attributes (Attributes may be NULL).
VOID *GetVariableAlloc(EFI_SYSTEM_TABLE *SystemTable, const CHAR16 *Name, const EFI_GUID *Guid, UINTN *Size,
                       UINT32 *Attributes);

// Root directory of Device's simple file system, or NULL. The caller closes it.
EFI_FILE_PROTOCOL *OpenVolumeRootOf(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Device);

// LoadImage of FileName (a path from the volume's root) on the volume this
// image was loaded from, with ImageHandle as parent.
EFI_STATUS LoadImageFromOwnVolume(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE ImageHandle, const CHAR16 *FileName,
                                  EFI_HANDLE *Image);

// Byte size of a device path up to and including its End Entire node; 0 when
// a node is shorter than its header or no End Entire node comes within 64 KiB.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);

// New pool device path: Device's path (its End node dropped) followed by a
// File Path media node for FileName and End Entire. NULL when the device has
// no device path or memory runs out.
EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Device,
                                         const CHAR16 *FileName);
