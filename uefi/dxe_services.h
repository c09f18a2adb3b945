// PI DXE Services Table. Only Dispatch is called; the rest is laid out so its
// offset matches the firmware's table.
#pragma once

#include "uefi/tables.h"

typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)(VOID);
typedef EFI_STATUS(EFIAPI *EFI_DXE_SERVICE_UNUSED)(VOID);

struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_DXE_SERVICE_UNUSED AddMemorySpace;
  EFI_DXE_SERVICE_UNUSED AllocateMemorySpace;
  EFI_DXE_SERVICE_UNUSED FreeMemorySpace;
  EFI_DXE_SERVICE_UNUSED RemoveMemorySpace;
  EFI_DXE_SERVICE_UNUSED GetMemorySpaceDescriptor;
  EFI_DXE_SERVICE_UNUSED SetMemorySpaceAttributes;
  EFI_DXE_SERVICE_UNUSED GetMemorySpaceMap;
  EFI_DXE_SERVICE_UNUSED AddIoSpace;
  EFI_DXE_SERVICE_UNUSED AllocateIoSpace;
  EFI_DXE_SERVICE_UNUSED FreeIoSpace;
  EFI_DXE_SERVICE_UNUSED RemoveIoSpace;
  EFI_DXE_SERVICE_UNUSED GetIoSpaceDescriptor;
  EFI_DXE_SERVICE_UNUSED GetIoSpaceMap;
  EFI_DISPATCH Dispatch;
  EFI_DXE_SERVICE_UNUSED Schedule;
  EFI_DXE_SERVICE_UNUSED Trust;
  EFI_DXE_SERVICE_UNUSED ProcessFirmwareVolume;
  EFI_DXE_SERVICE_UNUSED SetMemorySpaceCapabilities;
};
static_assert(offsetof(EFI_DXE_SERVICES, Dispatch) == 128);
static_assert(sizeof(EFI_DXE_SERVICES) == 168);

constexpr EFI_GUID DXE_SERVICES_TABLE_GUID = MakeGuid("05AD34BA-6F02-4214-952E-4DA0398E2BB9");
