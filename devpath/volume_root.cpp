#include "devpath/volume_root.h"

#include "core/services.h"
#include "uefi/protocols/simple_file_system.h"

EFI_FILE_PROTOCOL *OpenVolumeRoot(EFI_HANDLE Handle) {
  if (Handle == nullptr) return nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem =
      HandleInterface<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  if (FileSystem == nullptr) return nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  // A failed OpenVolume promises nothing about what it left in Root.
  if (EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root))) return nullptr;
  return Root;
}
