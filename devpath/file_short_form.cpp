#include "devpath/file_short_form.h"

#include "core/block_read.h"
#include "core/debug_log.h"
#include "core/pool.h"
#include "core/services.h"
#include "devpath/connect_controllers.h"
#include "devpath/device_path.h"
#include "devpath/expansion_support.h"
#include "devpath/volume_label.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/simple_file_system.h"

namespace {

// Volumes are offered in this order of their media: a stick or disc the user
// has just put in is the likelier home of a bare file name.
enum MEDIA_KIND : UINT8 { MEDIA_REMOVABLE, MEDIA_FIXED, MEDIA_NO_BLOCK_IO };
constexpr MEDIA_KIND MEDIA_PASSES[] = {MEDIA_REMOVABLE, MEDIA_FIXED, MEDIA_NO_BLOCK_IO};

EFI_BLOCK_IO_PROTOCOL *BlockIoOf(EFI_HANDLE Handle) {
  return HandleInterface<EFI_BLOCK_IO_PROTOCOL>(Handle, EFI_BLOCK_IO_PROTOCOL_GUID);
}

// A Block I/O without its media record says nothing about the media either.
MEDIA_KIND MediaKindOf(EFI_HANDLE Volume) {
  const EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(Volume);
  if (BlockIo == nullptr || BlockIo->Media == nullptr) return MEDIA_NO_BLOCK_IO;
  return BlockIo->Media->RemovableMedia ? MEDIA_REMOVABLE : MEDIA_FIXED;
}

// Reading the first block makes the device's driver notice a medium that was
// inserted or changed, and publish the volumes on it. What is read does not
// matter.
VOID ReadFirstBlock(EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  const EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  if (Media == nullptr || Media->BlockSize == 0) return;
  PoolPtr<UINT8> Block(static_cast<UINT8 *>(PoolAlloc(Media->BlockSize)));
  if (Block) ReadBlocksAligned(BlockIo, Media->MediaId, 0, Media->BlockSize, Block.Get());
}

// TRUE when Volume's device path starts with the Prefix bytes of Device.
BOOLEAN LiesOn(EFI_HANDLE Volume, const EFI_DEVICE_PATH_PROTOCOL *Device, UINTN Prefix) {
  const EFI_DEVICE_PATH_PROTOCOL *VolumePath = DevPathOfHandle(Volume);
  const UINTN Size = DevPathSize(VolumePath);
  return Size >= Prefix + END_NODE_LENGTH && MemCompare(VolumePath, Device, Prefix) == 0;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *ExpandFileShortForm(const EFI_DEVICE_PATH_PROTOCOL *OptionPath,
                                              const EFI_DEVICE_PATH_PROTOCOL *Previous) {
  ConnectAllControllers();
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Volumes;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count,
                                                 Volumes.OutPtr())) ||
      !Volumes)
    return nullptr;
  RESUME_CURSOR Resume(Previous);
  for (const MEDIA_KIND Pass : MEDIA_PASSES) {
    for (UINTN i = 0; i < Count; ++i) {
      const EFI_HANDLE Volume = Volumes.Get()[i];
      if (MediaKindOf(Volume) != Pass) continue;
      // A volume without a device path cannot be named in a full path.
      const EFI_DEVICE_PATH_PROTOCOL *VolumePath = DevPathOfHandle(Volume);
      if (VolumePath == nullptr) continue;
      EFI_DEVICE_PATH_PROTOCOL *Candidate = DevPathConcat(VolumePath, OptionPath);
      if (Resume.Takes(Candidate)) {
        RL_LOG("expansion: the file name on volume ", i + 1, " of ", Count,
               Pass == MEDIA_REMOVABLE ? " (removable)" : Pass == MEDIA_FIXED ? " (fixed)" : " (no Block I/O)");
        return Candidate;
      }
      Resume.Pass(Candidate);
    }
  }
  RL_LOG("expansion: no further volume for the file name among ", Count);
  return nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *ExpandDefaultBootFile(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                const EFI_DEVICE_PATH_PROTOCOL *Previous) {
  const UINTN DeviceSize = DevPathSize(DevicePath);
  if (DeviceSize == 0) return nullptr;
  // The device is a volume itself: its one default boot file. A volume that
  // covers only the start of the path lies above the device, not on it.
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  const EFI_HANDLE Volume = LocateDeviceOnPath(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, DevicePath, &Remaining);
  if (Volume != nullptr && DevPathIsEndEntire(Remaining)) {
    if (Previous != nullptr) return nullptr;
    return DevPathForFile(Volume, DEFAULT_BOOT_FILE);
  }

  const EFI_HANDLE Device = LocateDeviceOnPath(EFI_BLOCK_IO_PROTOCOL_GUID, DevicePath);
  if (Device == nullptr) return nullptr;
  // The volumes a connect and a first read bring up stay for the rest of the
  // search, which asks here again for each of them.
  const BOOLEAN FirstInSearch = IMAGE_SEARCH_SCOPE::FirstConnect(Device);
  if (FirstInSearch) BootServices->ConnectController(Device, nullptr, nullptr, TRUE);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(Device);
  if (BlockIo == nullptr) return nullptr;
  if (FirstInSearch) ReadFirstBlock(BlockIo);

  const UINTN Prefix = DeviceSize - END_NODE_LENGTH;
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Volumes;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count,
                                                 Volumes.OutPtr())) ||
      !Volumes)
    return nullptr;
  RESUME_CURSOR Resume(Previous);
  for (UINTN i = 0; i < Count; ++i) {
    const EFI_HANDLE Volume = Volumes.Get()[i];
    if (IsVolumeExcludedByLabel(Volume)) {
      RL_LOG("expansion: volume ", i + 1, " of ", Count, " left out by its label");
      continue;
    }
    if (!LiesOn(Volume, DevicePath, Prefix)) continue;
    EFI_DEVICE_PATH_PROTOCOL *Candidate = DevPathForFile(Volume, DEFAULT_BOOT_FILE);
    if (Resume.Takes(Candidate)) {
      RL_LOG("expansion: the default boot file on volume ", i + 1, " of ", Count, ", on the device");
      return Candidate;
    }
    Resume.Pass(Candidate);
  }
  RL_LOG("expansion: no further volume on the device among ", Count);
  return nullptr;
}
