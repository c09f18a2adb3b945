// Firmware volumes holding files by name GUID, each file a list of sections.
// ReadSection hands back one section's data; ReadFile the whole file (every
// section behind its 4-byte common header, 4-byte aligned). With a NULL
// *Buffer both allocate pool memory for the caller. Calls are recorded as
// "FirmwareVolume.ReadSection" / "FirmwareVolume.ReadFile" (args: the GUID).
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "uefi/protocols/firmware_volume2.h"
#include "uefi/tables.h"

namespace hostfw {

class HandleDatabase;
class PoolLedger;

struct FirmwareSection {
  EFI_SECTION_TYPE Type;
  std::vector<UINT8> Data;
};

struct FirmwareFile {
  EFI_GUID Name;
  std::vector<FirmwareSection> Sections;
  EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_APPLICATION;
};

class FirmwareVolumes {
 public:
  FirmwareVolumes(HandleDatabase &handles, PoolLedger &pool);
  ~FirmwareVolumes();
  FirmwareVolumes(const FirmwareVolumes &) = delete;
  FirmwareVolumes &operator=(const FirmwareVolumes &) = delete;

  // A new handle with the device path bytes and a volume holding the files.
  EFI_HANDLE AddVolume(const std::vector<UINT8> &devicePath, std::vector<FirmwareFile> files);
  // The bytes ReadFile returns for a file.
  static std::vector<UINT8> FileImage(const FirmwareFile &file);

  struct Volume;
  EFI_STATUS ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name, EFI_SECTION_TYPE Type,
                         UINTN Instance, VOID **Buffer, UINTN *BufferSize, UINT32 *AuthenticationStatus);
  EFI_STATUS ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name, VOID **Buffer,
                      UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *Attributes,
                      UINT32 *AuthenticationStatus);

 private:
  const FirmwareFile *Lookup(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name) const;
  EFI_STATUS Hand(const std::vector<UINT8> &data, VOID **Buffer, UINTN *BufferSize, EFI_STATUS truncated);

  HandleDatabase &handles_;
  PoolLedger &pool_;
  std::deque<std::unique_ptr<Volume>> volumes_;
};

}  // namespace hostfw
