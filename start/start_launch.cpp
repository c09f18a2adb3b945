#include "start/start_launch.h"

#include "core/recovery_launch_guid.h"
#include "start/console.h"
#include "start/start_messages.h"
#include "uefi/guids.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/status.h"

// A const array has internal linkage by default in C++; the extern declaration in the header,
// included above, is what lets other files link to it.
const CHAR16 DRIVER_FILE_NAME[] = u"RecoveryLaunch.efi";

namespace {
// The length is little-endian in bytes 2 and 3 and counts the 4-byte node header. Reading single
// bytes avoids any alignment demand.
UINTN NodeLength(const UINT8 *Node) { return UINTN(Node[2]) | UINTN(Node[3]) << 8; }

UINT8 SiblingPath[2 * MAX_START_PATH_SIZE];

EFI_STATUS LoadDriverBesideImage(EFI_HANDLE ImageHandle, EFI_BOOT_SERVICES *Boot) {
  VOID *Loaded = nullptr;
  EFI_STATUS Status = Boot->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded);
  if (EFI_ERROR(Status)) return Status;
  auto *Image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded);
  VOID *DevicePath = nullptr;
  // The image's FilePath is relative to its device, so the device's own path is needed to make a
  // full one.
  Status = Boot->HandleProtocol(Image->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &DevicePath);
  if (EFI_ERROR(Status)) return Status;
  UINTN Size = 0;
  Status = BuildSiblingPath(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath), Image->FilePath, DRIVER_FILE_NAME,
                            SiblingPath, sizeof(SiblingPath), &Size);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Driver = nullptr;
  Status = Boot->LoadImage(FALSE, ImageHandle, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(SiblingPath), nullptr, 0,
                           &Driver);
  if (EFI_ERROR(Status)) return Status;
  Status = Boot->StartImage(Driver, nullptr, nullptr);
  // A driver that failed its entry point has been unloaded by the firmware.
  return Status;
}
}  // namespace

EFI_STATUS BuildSiblingPath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const EFI_DEVICE_PATH_PROTOCOL *ImagePath,
                            const CHAR16 *Name, UINT8 *Out, UINTN Capacity, UINTN *Size) {
  *Size = 0;
  UINTN DeviceSize = StartPathSize(DevicePath);
  UINTN ImageSize = StartPathSize(ImagePath);
  if (DeviceSize == 0 || ImageSize == 0) return EFI_UNSUPPORTED;
  const UINT8 *Image = reinterpret_cast<const UINT8 *>(ImagePath);
  // The last node before End must be a file name; earlier File Path nodes are
  // the folders above it and are kept as they are.
  UINTN Last = ImageSize;
  // Stops short of the 4-byte End node. With a 50-byte file node, ImageSize is 54 and Last becomes
  // 0; a path of End alone leaves Last at ImageSize, which is refused below. The step is the
  // node's own length, so a length of 0 would never advance.
  for (UINTN Offset = 0; Offset + 4 < ImageSize; Offset += NodeLength(Image + Offset)) Last = Offset;
  if (Last == ImageSize || Image[Last] != MEDIA_DEVICE_PATH || Image[Last + 1] != MEDIA_FILEPATH_DP ||
      NodeLength(Image + Last) < 6)
    return EFI_UNSUPPORTED;
  for (UINTN Offset = 0; Offset < Last; Offset += NodeLength(Image + Offset))
    if (Image[Offset] != MEDIA_DEVICE_PATH || Image[Offset + 1] != MEDIA_FILEPATH_DP) return EFI_UNSUPPORTED;

  // The node's text is unaligned in the firmware's buffer: read it bytewise.
  const UINT8 *Text = Image + Last + 4;
  UINTN Units = (NodeLength(Image + Last) - 4) / sizeof(CHAR16);
  UINTN Length = 0;
  while (Length < Units && (Text[2 * Length] | Text[2 * Length + 1]) != 0) ++Length;
  UINTN Folder = 0;  // units up to and including the last backslash
  // For \EFI\RecoveryLaunch\RecoveryStart.efi Folder ends at 20. Without a backslash it stays 0
  // and Name replaces the whole text.
  for (UINTN i = 0; i < Length; ++i)
    if (Text[2 * i] == '\\' && Text[2 * i + 1] == 0) Folder = i + 1;
  UINTN NameLength = 0;
  while (Name[NameLength] != 0) ++NameLength;

  PATH_BUILDER Builder{Out, Capacity, 0, FALSE};
  // Dropping the device path's End lets the file nodes continue the same path.
  PathAppend(&Builder, DevicePath, DeviceSize - 4);
  PathAppend(&Builder, Image, Last);
  // Header, folder, name and terminator: with Folder 20 and the 18 units of RecoveryLaunch.efi
  // this is 4 + 39 * 2 = 82 bytes.
  UINTN NodeSize = 4 + (Folder + NameLength + 1) * sizeof(CHAR16);
  const UINT8 Header[4] = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, UINT8(NodeSize), UINT8(NodeSize >> 8)};
  PathAppend(&Builder, Header, sizeof(Header));
  PathAppend(&Builder, Text, Folder * sizeof(CHAR16));
  PathAppend(&Builder, Name, (NameLength + 1) * sizeof(CHAR16));
  PathAppendEnd(&Builder);
  // The node header holds just 16 bits of length, so a larger NodeSize would have been cut. Size
  // stays 0 on failure.
  if (Builder.Overflow || NodeSize > 0xFFFF) return EFI_BUFFER_TOO_SMALL;
  *Size = Builder.Size;
  return EFI_SUCCESS;
}

EFI_STATUS RunRecoveryLaunch(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Boot = SystemTable->BootServices;
  RECOVERY_LAUNCH_PROTOCOL *Launch = nullptr;
  EFI_STATUS Status = Boot->LocateProtocol(&RECOVERY_LAUNCH_GUID, nullptr, reinterpret_cast<VOID **>(&Launch));
  if (EFI_ERROR(Status)) {
    Status = LoadDriverBesideImage(ImageHandle, Boot);
    if (!EFI_ERROR(Status))
      Status =
          Boot->LocateProtocol(&RECOVERY_LAUNCH_GUID, nullptr, reinterpret_cast<VOID **>(&Launch));
    if (EFI_ERROR(Status)) {
      // The user is told in their language; the file and status after it are
      // for whoever services the machine, and stay as the firmware says them.
      ConsolePrint(SystemTable, StartMessageForPlatform(SystemTable->RuntimeServices, START_MESSAGE_FAILED));
      ConsolePrint(SystemTable, u"\r\n");
      ConsolePrintStatus(SystemTable, u"RecoveryLaunch.efi could not be started", Status);
      WaitForKeyOrTimeout(SystemTable, RECOVERY_MESSAGE_SECONDS);
      return Status;
    }
  }
  Status = Launch->LaunchRecovery();
  if (EFI_ERROR(Status)) {
    // Whatever the firmware boots next would otherwise cover the reason at once.
    ConsolePrint(SystemTable, StartMessageForPlatform(SystemTable->RuntimeServices, Status == EFI_NOT_FOUND
                                                                                       ? START_MESSAGE_NOT_FOUND
                                                                                       : START_MESSAGE_FAILED));
    ConsolePrint(SystemTable, u"\r\n");
    WaitForKeyOrTimeout(SystemTable, RECOVERY_MESSAGE_SECONDS);
  }
  return Status;
}
