#include "devpath/boot_path_expansion.h"

#include "core/debug_log.h"
#include "core/pool.h"
#include "core/services.h"
#include "devpath/device_path.h"
#include "devpath/expansion_support.h"
#include "devpath/file_short_form.h"
#include "devpath/load_file_expansion.h"
#include "devpath/partition_short_form.h"
#include "devpath/usb_short_form.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/firmware_volume2.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/protocols/simple_file_system.h"
#include "uefi/protocols/usb_io.h"

namespace {

BOOLEAN IsUsbShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevPathIsNodeKind(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
         DevPathIsNodeKind(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
}

const EFI_DEVICE_PATH_PROTOCOL *FirstUsbShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevPathIsEndEntire(Node); Node = DevPathNextNode(Node))
    if (IsUsbShortFormNode(Node)) return Node;
  return nullptr;
}

// Memory Mapped, Firmware File, End Entire and nothing else: a firmware file
// named by the volume's memory range, which may have moved since the option
// was written.
BOOLEAN IsMemoryMappedFirmwareFile(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (!DevPathIsNodeKind(Path, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *File = DevPathNextNode(Path);
  return DevPathIsNodeKind(File, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) &&
         DevPathIsEndEntire(DevPathNextNode(File));
}

// The firmware file node placed under one volume, kept when a firmware volume
// is found on the result.
EFI_DEVICE_PATH_PROTOCOL *FirmwareFileOnVolume(EFI_HANDLE Volume, const EFI_DEVICE_PATH_PROTOCOL *FileNode) {
  EFI_DEVICE_PATH_PROTOCOL *Candidate = DevPathAddNode(DevPathOfHandle(Volume), FileNode);
  if (Candidate != nullptr && LocateDeviceOnPath(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, Candidate) != nullptr)
    return Candidate;
  PoolFree(Candidate);
  return nullptr;
}

#if RL_DEBUG_LOG
constexpr const CHAR8 *BOOT_PATH_KIND_NAMES[] = {
    "malformed", "whole device", "partition short form", "file name short form", "URI",
    "USB short form", "firmware file", "file on a volume", "Load File device",
};
static_assert(sizeof BOOT_PATH_KIND_NAMES / sizeof BOOT_PATH_KIND_NAMES[0] == BOOT_PATH_LOAD_FILE + 1);
#endif

EFI_HANDLE OwnDeviceHandle() {
  const auto *Loaded = HandleInterface<EFI_LOADED_IMAGE_PROTOCOL>(ImageHandle, EFI_LOADED_IMAGE_PROTOCOL_GUID);
  return Loaded != nullptr ? Loaded->DeviceHandle : nullptr;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *ExpandFirmwareFilePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (DevPathSize(Path) == 0) return nullptr;
  if (LocateDeviceOnPath(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, Path) != nullptr) return DevPathClone(Path);
  if (!DevPathIsNodeKind(Path, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *FileNode = DevPathNextNode(Path);
  if (!DevPathIsNodeKind(FileNode, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP)) return nullptr;

  // The volume this driver came from most likely holds its companions.
  const EFI_HANDLE Own = OwnDeviceHandle();
  if (Own != nullptr) {
    if (EFI_DEVICE_PATH_PROTOCOL *Full = FirmwareFileOnVolume(Own, FileNode)) return Full;
  }
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Volumes;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr, &Count,
                                                 Volumes.OutPtr())) ||
      !Volumes)
    return nullptr;
  for (UINTN i = 0; i < Count; ++i) {
    if (Volumes.Get()[i] == Own) continue;
    if (EFI_DEVICE_PATH_PROTOCOL *Full = FirmwareFileOnVolume(Volumes.Get()[i], FileNode)) return Full;
  }
  return nullptr;
}

BOOT_PATH_KIND ClassifyBootPath(const EFI_DEVICE_PATH_PROTOCOL *OptionPath, const EFI_DEVICE_PATH_PROTOCOL **UsbNode) {
  // Every rule below walks the option's nodes.
  if (DevPathSize(OptionPath) == 0) return BOOT_PATH_MALFORMED;

  // A whole device: the option asks to boot the volume or disk itself. The
  // volume lookup's answer also settles the last rule: nothing in between
  // connects a device, so asking again could only repeat it.
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  const BOOLEAN StartsAtVolume =
      LocateDeviceOnPath(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, OptionPath, &Remaining) != nullptr;
  if (StartsAtVolume) {
    if (DevPathIsEndEntire(Remaining)) return BOOT_PATH_WHOLE_DEVICE;
  } else if (LocateDeviceOnPath(EFI_BLOCK_IO_PROTOCOL_GUID, OptionPath, &Remaining) != nullptr &&
             DevPathIsEndEntire(Remaining)) {
    return BOOT_PATH_WHOLE_DEVICE;
  }

  if (DevPathIsNodeKind(OptionPath, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) return BOOT_PATH_PARTITION;
  if (DevPathIsNodeKind(OptionPath, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return BOOT_PATH_FILE_NAME;
  if (DevPathIsNodeKind(OptionPath, MESSAGING_DEVICE_PATH, MSG_URI_DP)) return BOOT_PATH_URI;

  // A USB device named by class or serial number rather than by its port.
  if (LocateDeviceOnPath(EFI_USB_IO_PROTOCOL_GUID, OptionPath) == nullptr) {
    if (const EFI_DEVICE_PATH_PROTOCOL *Usb = FirstUsbShortFormNode(OptionPath)) {
      if (UsbNode != nullptr) *UsbNode = Usb;
      return BOOT_PATH_USB;
    }
  }

  if (LocateDeviceOnPath(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, OptionPath) != nullptr ||
      IsMemoryMappedFirmwareFile(OptionPath))
    return BOOT_PATH_FIRMWARE_FILE;
  if (StartsAtVolume) return BOOT_PATH_VOLUME_FILE;
  return BOOT_PATH_LOAD_FILE;
}

EFI_DEVICE_PATH_PROTOCOL *NextFullBootPath(const EFI_DEVICE_PATH_PROTOCOL *OptionPath,
                                           const EFI_DEVICE_PATH_PROTOCOL *Previous) {
  const EFI_DEVICE_PATH_PROTOCOL *UsbNode = nullptr;
  const BOOT_PATH_KIND Kind = ClassifyBootPath(OptionPath, &UsbNode);
  RL_LOG("expansion: ", BOOT_PATH_KIND_NAMES[Kind], Previous != nullptr ? ", next full path" : ", first full path");
  switch (Kind) {
    case BOOT_PATH_MALFORMED:
      return nullptr;
    case BOOT_PATH_WHOLE_DEVICE:
      return ExpandDefaultBootFile(OptionPath, Previous);
    case BOOT_PATH_FILE_NAME:
      return ExpandFileShortForm(OptionPath, Previous);
    case BOOT_PATH_URI:
      return ExpandUriPath(OptionPath, Previous);
    case BOOT_PATH_USB:
      // With no prefix to connect towards, the host controllers must be
      // brought up before any USB device can show up.
      if (UsbNode == OptionPath) ConnectUsbHostControllers(UsbNode);
      return ExpandUsbShortForm(OptionPath, Previous, UsbNode);
    default:
      break;
  }
  // The remaining kinds have one full path at most.
  if (Previous != nullptr) return nullptr;
  switch (Kind) {
    case BOOT_PATH_PARTITION:
      return ExpandPartitionShortForm(OptionPath);
    case BOOT_PATH_FIRMWARE_FILE:
      return ExpandFirmwareFilePath(OptionPath);
    case BOOT_PATH_VOLUME_FILE:
      return DevPathClone(OptionPath);
    default:
      return ExpandLoadFileShortForm(OptionPath);
  }
}
