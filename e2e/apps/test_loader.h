// A stand-in for a loader the driver boots: it reports on the debug console
// what it was handed and returns, so the driver goes on. Each line starts with
// the loader's role:
//   <role> started
//   <role> load options size <n>
//   <role> load options <hex>|none
//   <role> parent handle null|set
//   <role> BootCurrent Boot<####>|absent
//   <role> Boot<####> attributes 0x<8 hex digits>|absent
//   <role> Boot<####> bytes <hex>
//   <role> image path <hex>          (device's path and file path, End included)
//   <role> image file <text>         (each File Path node of the file path)
//   <role> display <width>x<height> mode <n>|none  (the console's current
//                                    Graphics Output mode)
//   <role> platform mode <n>|none    (what PLATFORM_MODE_PROTOCOL reads now)
//   <role> memory-type table <hex>, <role> MemoryTypeInformation <hex>
//                                    attributes 0x<8 hex>|absent
//   <role> returns 0x<status>
// The status returned is EFI_SUCCESS unless the volume holds
// "\RL-E2E\<role>.status" with the status in hex digits ("<role> status
// file unreadable" when it holds anything else). "<role> started" is written
// on the console too; with "\RL-E2E\<role>.pause" on the volume the loader
// reports "<role> waiting for key" and waits for a key before returning; with
// "\RL-E2E\<role>.relaunch" it first calls LaunchRecovery again and reports
// "<role> LaunchRecovery again returned 0x<status>" ("<role> LaunchRecovery
// absent" without the protocol).
#pragma once

#include "uefi/tables.h"

EFI_STATUS RunTestLoader(const CHAR8 *Role, const CHAR16 *StatusFile, EFI_HANDLE ImageHandle,
                         EFI_SYSTEM_TABLE *SystemTable);
