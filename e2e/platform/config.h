// What a scenario asks of the test platform: "\RL-E2E\platform.cfg" on the
// platform's own volume, one key=value per line, '#' starting a comment line.
// A missing file is the stock platform with every token 0 / FALSE.
//
//   pcd.<547|631|632|619|527|629>=<number>  token PCD answers (booleans 0/1)
//   pi-pcd.2=<0|1>                 token 2 of the platform token space
//   pcd-trace=1                    answer no token: leave the firmware's own
//                                  PCD in place and print every call to it
//   no-vendor-services=1           install none of the vendor protocols: the
//                                  firmware as it ships, with no service of ours
//   storage-security=<flags>       a TCG Opal 2.00 drive whose Locking
//                                  descriptor carries these flags (3: locking
//                                  supported and enabled)
//   platform-mode=<number>         the platform mode before any switch
//   usb-connect-skip=1             install the no-USB-connect marker
//   usb-connect-setting=<number>   install the USB connect setting answering it
//   load-file-ram-disk=1           install a Load File device serving the FAT
//                                  image \RL-E2E\ramdisk.img as a RAM disk
//   prompt-suppressed=<0|1>        what the prompt policy answers
//   dialog-key-wait=<seconds>      the dialog waits this long for its key
//   factory-config-flags=<hex>     write "FactoryConfigFlags" with these bytes
//   velnor-boot-order=<hex>        write "Velnor_UefiBootOrder" with these bytes
//   velnor-boot-options=<hex>      write "Velnor_BootOptions" with these bytes
//   boot-order=<hex>               write BootOrder with these bytes (the
//                                  firmware's own options, another order)
//   launches-per-start=<n>         the launcher calls LaunchRecovery n times
//                                  (1 to 8) in one start
//   long-named-variable=<chars>    write a non-volatile variable of the
//                                  platform's whose name has this many
//                                  characters (1 to 1000; up to 4 such lines)
//   platform-lang=<tag>            write PlatformLang
//   cmos-41=<byte>                 write CMOS register 0x41
//   video-mode=<number>            set this Graphics Output mode first
//   delete-memory-type-information=1  delete the firmware's own variable
//   memory-type-runtime-data=<pages>  once per variable store: write
//                                  "MemoryTypeInformation" as the firmware's
//                                  HOB array with the RuntimeServicesData
//                                  count set to this
#pragma once

#include "uefi/tables.h"

constexpr UINTN kPlatformTokenCount = 6;
constexpr UINTN kPlatformTokens[kPlatformTokenCount] = {547, 631, 632, 619, 527, 629};
constexpr UINTN kMaxFactoryConfigFlags = 64;
constexpr UINTN kMaxVendorVariable = 128;
constexpr UINTN kMaxPlatformLang = 16;
constexpr UINTN kMaxLongNamedVariables = 4;
constexpr UINTN kMaxLongNameChars = 1000;

struct PlatformConfig {
  UINT32 TokenValues[kPlatformTokenCount];
  BOOLEAN PiToken2;
  BOOLEAN PcdTrace;
  BOOLEAN NoVendorServices;
  BOOLEAN StorageSecurity;
  UINT8 LockingFlags;
  UINT32 PlatformMode;
  BOOLEAN UsbConnectSkip;
  BOOLEAN UsbConnectSettingInstalled;
  UINT32 UsbConnectSetting;
  BOOLEAN LoadFileRamDisk;
  BOOLEAN PromptSuppressed;
  UINT32 DialogKeyWaitSeconds;
  UINTN FactoryConfigFlagsSize;  // 0: the variable is left alone
  UINT8 FactoryConfigFlags[kMaxFactoryConfigFlags];
  UINTN VendorBootOrderSize;  // 0: the variable is left alone
  UINT8 VendorBootOrder[kMaxVendorVariable];
  UINTN VendorBootOptionsSize;  // 0: the variable is left alone
  UINT8 VendorBootOptions[kMaxVendorVariable];
  UINTN BootOrderSize;  // 0: the variable is left alone
  UINT8 BootOrder[kMaxVendorVariable];
  UINT32 LaunchesPerStart;  // 0: not asked, one launch
  UINTN LongNamedVariableCount;
  UINT32 LongNameChars[kMaxLongNamedVariables];
  CHAR8 PlatformLang[kMaxPlatformLang];  // empty: left alone
  BOOLEAN HasCmos41;
  UINT8 Cmos41;
  BOOLEAN HasVideoMode;
  UINT32 VideoMode;
  BOOLEAN DeleteMemoryTypeInformation;
  BOOLEAN HasMemoryTypeRuntimeData;
  UINT32 MemoryTypeRuntimeData;
};

// Index of Token in kPlatformTokens, kPlatformTokenCount when it is not ours.
UINTN PlatformTokenIndex(UINTN Token);

// Fills Config from the file on Device's volume. FALSE, after a
// "platform config error …" line, when the file cannot be read or a line is
// wrong: a scenario that asked for something must not run without it.
BOOLEAN LoadPlatformConfig(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Device, PlatformConfig *Config);
