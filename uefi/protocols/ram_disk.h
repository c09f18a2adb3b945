// EFI_RAM_DISK_PROTOCOL: publishes a memory range as a block device, and
// withdraws it. Its members take no interface pointer.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

struct EFI_DEVICE_PATH_PROTOCOL;

constexpr EFI_GUID EFI_RAM_DISK_PROTOCOL_GUID = MakeGuid("AB38A0DF-6873-44A9-87E6-D4EB56148449");

// RamDiskType values: what the memory holds, and whether it survives a reset.
constexpr EFI_GUID EFI_VIRTUAL_DISK_GUID = MakeGuid("77AB535A-45FC-624B-5560-F7B281D1F96E");
constexpr EFI_GUID EFI_VIRTUAL_CD_GUID = MakeGuid("3D5ABD30-4175-87CE-6D64-D2ADE523C4BB");
constexpr EFI_GUID EFI_PERSISTENT_VIRTUAL_DISK_GUID = MakeGuid("5CEA02C9-4D07-69D3-269F-4496FBE096F9");
constexpr EFI_GUID EFI_PERSISTENT_VIRTUAL_CD_GUID = MakeGuid("08018188-42CD-BB48-100F-5387D53DED3D");

// DevicePath receives the path of the RAM disk (ParentDevicePath, if any,
// followed by a RAM Disk node). The stock virtual-machine firmware hands back
// the very buffer it installed on the RAM disk's handle: a caller that frees
// it leaves that handle with a dangling path.
typedef EFI_STATUS(EFIAPI *EFI_RAM_DISK_REGISTER_RAMDISK)(UINT64 RamDiskBase, UINT64 RamDiskSize,
                                                          const EFI_GUID *RamDiskType,
                                                          EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath,
                                                          EFI_DEVICE_PATH_PROTOCOL **DevicePath);
// Unregistering does not free the memory: that stays its allocator's job.
typedef EFI_STATUS(EFIAPI *EFI_RAM_DISK_UNREGISTER_RAMDISK)(EFI_DEVICE_PATH_PROTOCOL *DevicePath);

struct EFI_RAM_DISK_PROTOCOL {
  EFI_RAM_DISK_REGISTER_RAMDISK Register;
  EFI_RAM_DISK_UNREGISTER_RAMDISK Unregister;
};
static_assert(offsetof(EFI_RAM_DISK_PROTOCOL, Unregister) == 8);
static_assert(sizeof(EFI_RAM_DISK_PROTOCOL) == 16);
