/*
 * Locates the fixed-disk partition that holds both installed files and builds a short-form device
 * path to each. FindInstallPaths tries the volume the image was loaded from, then the other file
 * system volumes. TryVolume does the checks and, when they pass, fills the caller's
 * SHORT_FORM_PATHS, which InstallPathsOf then exposes as pointers and sizes. The output is
 * complete only on EFI_SUCCESS.
 */
#include "start/install_location.h"

#include "uefi/guids.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/file.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/protocols/simple_file_system.h"
#include "uefi/status.h"

// These strings serve both to open the files from the volume root and as the text of the File Path
// nodes, so the check and the built path name the same file.
const CHAR16 INSTALLED_DRIVER_FILE[] = u"\\EFI\\RecoveryLaunch\\RecoveryLaunch.efi";
const CHAR16 INSTALLED_START_FILE[] = u"\\EFI\\RecoveryLaunch\\RecoveryStart.efi";

namespace {
UINTN TextLength(const CHAR16 *Text) {
  UINTN n = 0;
  while (Text[n] != 0) ++n;
  return n;
}

BOOLEAN HoldsFile(EFI_FILE_PROTOCOL *Root, const CHAR16 *File) {
  EFI_FILE_PROTOCOL *Opened = nullptr;
  if (EFI_ERROR(Root->Open(Root, &Opened, File, EFI_FILE_MODE_READ, 0)) || Opened == nullptr) return FALSE;
  Opened->Close(Opened);
  return TRUE;
}

// A USB device or removable media: a stick the installer may have been
// started from, never a place a Driver#### should load from at every start.
BOOLEAN IsRemovable(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Volume, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  UINTN Size = StartPathSize(Path);
  // Stepping by the raw length bytes is bounded because StartPathSize has already checked them; a
  // malformed path gives size 0 and skips the loop.
  for (UINTN Offset = 0; Offset < Size; Offset += UINTN(Bytes[Offset + 2]) | UINTN(Bytes[Offset + 3]) << 8)
    if (Bytes[Offset] == MESSAGING_DEVICE_PATH &&
        (Bytes[Offset + 1] == MSG_USB_DP || Bytes[Offset + 1] == MSG_USB_CLASS_DP || Bytes[Offset + 1] == MSG_USB_WWID_DP))
      return TRUE;
  VOID *BlockIo = nullptr;
  // Without Block I/O there is no removable flag to read, so a volume with no USB node in its path
  // counts as fixed.
  if (EFI_ERROR(Boot->HandleProtocol(Volume, &EFI_BLOCK_IO_PROTOCOL_GUID, &BlockIo)) || BlockIo == nullptr) return FALSE;
  const EFI_BLOCK_IO_MEDIA *Media = static_cast<EFI_BLOCK_IO_PROTOCOL *>(BlockIo)->Media;
  return Media != nullptr && Media->RemovableMedia;
}

// Both files on this volume, and the volume a partition of a fixed disk: the
// paths are built.
EFI_STATUS TryVolume(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Volume, SHORT_FORM_PATHS *Out) {
  VOID *Path = nullptr;
  VOID *FileSystem = nullptr;
  // Volume is null when the image's own device could not be determined; EFI_NOT_FOUND then lets
  // the search move on.
  if (Volume == nullptr || EFI_ERROR(Boot->HandleProtocol(Volume, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path)) ||
      EFI_ERROR(Boot->HandleProtocol(Volume, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &FileSystem)))
    return EFI_NOT_FOUND;
  // Only a partition can be named in short form; a whole-disk volume is passed over.
  if (FindHardDriveNode(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path)) == nullptr ||
      IsRemovable(Boot, Volume, static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path)))
    return EFI_NOT_FOUND;
  auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(FileSystem);
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(Fs->OpenVolume(Fs, &Root)) || Root == nullptr) return EFI_NOT_FOUND;
  BOOLEAN Holds = HoldsFile(Root, INSTALLED_DRIVER_FILE) && HoldsFile(Root, INSTALLED_START_FILE);
  Root->Close(Root);
  if (!Holds) return EFI_NOT_FOUND;
  auto *VolumePath = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path);
  // From here the volume has been chosen, so a build error is returned as it is, and in the handle
  // loop it ends the search.
  EFI_STATUS Status =
      BuildShortFormPath(VolumePath, INSTALLED_DRIVER_FILE, Out->Driver, sizeof(Out->Driver), &Out->DriverSize);
  if (EFI_ERROR(Status)) return Status;
  return BuildShortFormPath(VolumePath, INSTALLED_START_FILE, Out->Start, sizeof(Out->Start), &Out->StartSize);
}
}  // namespace

INSTALL_PATHS InstallPathsOf(const SHORT_FORM_PATHS &Paths) {
  // The result points into Paths, which must outlive it and stay unchanged while it is used.
  return {reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Paths.Driver), Paths.DriverSize,
          reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Paths.Start), Paths.StartSize};
}

EFI_STATUS BuildShortFormPath(const EFI_DEVICE_PATH_PROTOCOL *VolumePath, const CHAR16 *File, UINT8 *Out,
                              UINTN Capacity, UINTN *Size) {
  *Size = 0;
  const UINT8 *HardDrive = FindHardDriveNode(VolumePath);
  if (HardDrive == nullptr) return EFI_UNSUPPORTED;
  PATH_BUILDER Builder{Out, Capacity, 0, FALSE};
  PathAppend(&Builder, HardDrive, HARDDRIVE_NODE_LENGTH);
  PathAppendFileNode(&Builder, File, TextLength(File));
  PathAppendEnd(&Builder);
  // One test covers all three appends. *Size stays 0 on failure, though Out may already hold part
  // of a path.
  if (Builder.Overflow) return EFI_BUFFER_TOO_SMALL;
  *Size = Builder.Size;
  return EFI_SUCCESS;
}

EFI_STATUS FindInstallPaths(EFI_BOOT_SERVICES *Boot, EFI_HANDLE ImageHandle, SHORT_FORM_PATHS *Out) {
  VOID *Loaded = nullptr;
  EFI_HANDLE Own = nullptr;
  if (!EFI_ERROR(Boot->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded)))
    Own = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->DeviceHandle;
  // Any failure here, a build error included, falls back to the other volumes.
  if (!EFI_ERROR(TryVolume(Boot, Own, Out))) return EFI_SUCCESS;

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(Boot->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &Count,
                                         &Handles)))
    return EFI_NOT_FOUND;
  EFI_STATUS Status = EFI_NOT_FOUND;
  // Only EFI_NOT_FOUND continues the loop; success or another error stops it and becomes the
  // result. Own is skipped because it was tried above.
  for (UINTN i = 0; i < Count && Status == EFI_NOT_FOUND; ++i)
    if (Handles[i] != Own) Status = TryVolume(Boot, Handles[i], Out);
  Boot->FreePool(Handles);
  return Status;
}
