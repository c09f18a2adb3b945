/*
 * Loads one disk image into pool memory and serves copies of it through a Load File protocol,
 * offering each buffer it fills to the firmware as a RAM disk. InstallLoadFileDevice has to
 * succeed first, because it sets up Image, ImageSize and Path, which LoadFile and RegisterRamDisk
 * then work from. LoadFile picks its answer from the buffer and its size alone, logs the call, and
 * goes on to RegisterRamDisk only after a completed copy.
 */
#include "e2e/platform/load_file_device.h"

#include "e2e/apps/memory_map.h"
#include "e2e/apps/support.h"
#include "e2e/platform/platform.h"
#include "uefi/protocols/load_file.h"
#include "uefi/protocols/ram_disk.h"

namespace {
constexpr const CHAR16 *kImageFile = u"\\RL-E2E\\ramdisk.img";
// One byte more than the largest image served: a file that fills it is too large.
constexpr UINTN kMaxImageSize = 4 * 1024 * 1024 + 1;

// Installed by address on the device's handle and passed again as the RAM disk's parent path, so
// it has to stay in static storage.
VENDOR_DEVICE_PATH Path;
UINT8 *Image;
UINTN ImageSize;
UINT64 FilledBuffers[LOAD_FILE_MAX_BUFFERS];
UINTN FilledCount;

// Takes a null path, so callers can pass on whatever they were given; null and zero-length paths
// both print "none".
VOID PrintPath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = DevicePath == nullptr ? 0 : DevicePathSize(DevicePath);
  if (Size == 0)
    DebugPrint("none");
  else
    DebugPrintBytes(DevicePath, Size);
}

// Buffer must already hold the whole image, as the RAM disk is backed by that memory and not by a
// copy. A missing RAM disk protocol and a refused registration end in the same log line, and
// neither changes what LoadFile returns.
VOID RegisterRamDisk(VOID *Buffer) {
  EFI_BOOT_SERVICES *BootServices = Firmware->BootServices;
  EFI_RAM_DISK_PROTOCOL *RamDisk = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *RamDiskPath = nullptr;
  EFI_STATUS Status =
      BootServices->LocateProtocol(&EFI_RAM_DISK_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&RamDisk));
  if (!EFI_ERROR(Status))
    Status = RamDisk->Register(UINT64(UINTN(Buffer)), ImageSize, &EFI_VIRTUAL_DISK_GUID,
                               reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&Path), &RamDiskPath);
  E2eBegin();
  if (EFI_ERROR(Status)) {
    DebugPrint("load-file RAM disk not registered ");
    DebugPrintHex(Status);
  } else {
    DebugPrint("load-file RAM disk registered ");
    // This firmware hands back the very path it installed on the RAM disk's
    // handle: freeing it would leave that handle with a dangling path.
    PrintPath(RamDiskPath);
  }
  E2eEnd();
}

EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                           UINTN *BufferSize, VOID *Buffer) {
  // This is a warning code, so EFI_ERROR is false for it. It stands for both the size query and
  // the completed copy; the checks further down add Buffer != nullptr to single out the copy.
  EFI_STATUS Status = EFI_WARN_FILE_SYSTEM;
  // Kept before *BufferSize is overwritten, so the log shows the size the caller passed.
  UINTN Given = BufferSize == nullptr ? 0 : *BufferSize;
  if (BufferSize == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Buffer == nullptr) {
    *BufferSize = ImageSize;
  } else if (Given < ImageSize) {
    *BufferSize = ImageSize;
    Status = EFI_BUFFER_TOO_SMALL;
  } else {
    UINT8 *Out = static_cast<UINT8 *>(Buffer);
    for (UINTN i = 0; i < ImageSize; ++i) Out[i] = Image[i];
    *BufferSize = ImageSize;
    // A ninth fill still succeeds but its address is not recorded. The whole array is rewritten
    // each time: after the third fill the variable holds 24 bytes.
    if (FilledCount < LOAD_FILE_MAX_BUFFERS) FilledBuffers[FilledCount++] = UINT64(UINTN(Buffer));
    Firmware->RuntimeServices->SetVariable(LOAD_FILE_BUFFER_VARIABLE, &E2E_VARIABLE_GUID,
                                           EFI_VARIABLE_BOOTSERVICE_ACCESS, FilledCount * sizeof(UINT64),
                                           FilledBuffers);
  }
  // What the caller made of the memory it hands over.
  UINT32 Type = 0;
  // Looked up before the RAM disk is registered, so the type printed is the one the caller
  // allocated.
  if (Status == EFI_WARN_FILE_SYSTEM && Buffer != nullptr) {
    E2eBegin();
    DebugPrint("load-file buffer memory type ");
    if (MemoryTypeAt(Firmware->BootServices, EFI_PHYSICAL_ADDRESS(UINTN(Buffer)), &Type))
      DebugPrintDecimal(Type);
    else
      DebugPrint("not in map");
    E2eEnd();
  }
  E2eBegin();
  DebugPrint("load-file LoadFile boot-policy ");
  DebugPrintDecimal(BootPolicy);
  DebugPrint(" file path ");
  PrintPath(FilePath);
  DebugPrint(" size ");
  DebugPrintDecimal(Given);
  DebugPrint(Buffer == nullptr ? " buffer null -> " : " buffer set -> ");
  DebugPrintHex(Status);
  E2eEnd();
  // Registered after the line above, so the log reads in the order of events.
  if (Status == EFI_WARN_FILE_SYSTEM && Buffer != nullptr) RegisterRamDisk(Buffer);
  return Status;
}

EFI_LOAD_FILE_PROTOCOL LoadFileService = {LoadFile};

// The image is served for the platform's lifetime; a device that could not be
// set up gives its buffer back.
EFI_STATUS ReleaseImage(EFI_BOOT_SERVICES *BootServices, EFI_STATUS Status) {
  // Also reached when the pool allocation itself failed, hence the null check. Clearing both
  // variables leaves no pointer to freed memory.
  if (Image != nullptr) BootServices->FreePool(Image);
  Image = nullptr;
  ImageSize = 0;
  return Status;
}
}  // namespace

EFI_STATUS InstallLoadFileDevice(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Volume) {
  EFI_FILE_PROTOCOL *Root = OpenVolumeRootOf(BootServices, Volume);
  if (Root == nullptr) return EFI_NOT_FOUND;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, kImageFile, EFI_FILE_MODE_READ, 0);
  // The open file does not depend on the root handle, so the root is closed here whether or not
  // the open worked.
  Root->Close(Root);
  if (EFI_ERROR(Status)) return Status;
  Status = BootServices->AllocatePool(EfiBootServicesData, kMaxImageSize, reinterpret_cast<VOID **>(&Image));
  if (!EFI_ERROR(Status)) {
    // Read takes the capacity in ImageSize and replaces it with the number of bytes read, which
    // becomes the size served from then on.
    ImageSize = kMaxImageSize;
    Status = File->Read(File, &ImageSize, Image);
  }
  File->Close(File);
  // A 4194304-byte image leaves ImageSize one below the capacity and passes. A larger file fills
  // all 4194305 bytes and is refused, since it may have been cut short.
  if (!EFI_ERROR(Status) && (ImageSize == 0 || ImageSize == kMaxImageSize)) Status = EFI_BAD_BUFFER_SIZE;
  if (EFI_ERROR(Status)) return ReleaseImage(BootServices, Status);

  BuildVendorDevicePath(Path, LOAD_FILE_DEVICE_PATH_GUID);
  // A null handle asks the firmware to create a new one carrying both protocols.
  EFI_HANDLE Handle = nullptr;
  Status = BootServices->InstallMultipleProtocolInterfaces(&Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path,
                                                           &EFI_LOAD_FILE_PROTOCOL_GUID, &LoadFileService, nullptr);
  if (EFI_ERROR(Status)) return ReleaseImage(BootServices, Status);
  E2eBegin();
  DebugPrint("load-file device installed ");
  PrintPath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&Path));
  E2eEnd();
  return EFI_SUCCESS;
}
