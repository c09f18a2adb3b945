/*
 * Serves files and sections of firmware volumes held in memory. AddVolume puts a volume's protocol
 * on a new handle; ReadSection and ReadFile then find the file through Lookup and deliver bytes
 * through Hand. ReadSection delivers one section's data without its header, while ReadFile
 * delivers the image FileImage puts together, headers included. They also pass Hand different
 * statuses for a buffer that is too small, and that status decides whether part of the data is
 * copied.
 */
#include "hostfw/firmware_volumes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hostfw/handles.h"
#include "hostfw/platform.h"
#include "hostfw/pool.h"
#include "hostfw/stubs.h"
#include "hostfw/text.h"

namespace hostfw {

// Lookup recognises a volume by the address of its Protocol, so a Volume is kept on the heap and
// does not move.
struct FirmwareVolumes::Volume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol{};
  std::vector<FirmwareFile> Files;
};

namespace {

// Three bytes of size and one of type.
constexpr size_t kSectionHeaderSize = 4;

EFI_STATUS EFIAPI ReadSectionThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name,
                                   EFI_SECTION_TYPE Type, UINTN Instance, VOID **Buffer, UINTN *BufferSize,
                                   UINT32 *AuthenticationStatus) {
  return Serve("FirmwareVolume.ReadSection", Name ? GuidText(*Name) : "(null)", [&](Platform &p) {
    return p.firmwareVolumes.ReadSection(This, Name, Type, Instance, Buffer, BufferSize, AuthenticationStatus);
  });
}

EFI_STATUS EFIAPI ReadFileThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name, VOID **Buffer,
                                UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *Attributes,
                                UINT32 *AuthenticationStatus) {
  return Serve("FirmwareVolume.ReadFile", Name ? GuidText(*Name) : "(null)", [&](Platform &p) {
    return p.firmwareVolumes.ReadFile(This, Name, Buffer, BufferSize, FoundType, Attributes, AuthenticationStatus);
  });
}

}  // namespace

FirmwareVolumes::FirmwareVolumes(HandleDatabase &handles, PoolLedger &pool) : handles_(handles), pool_(pool) {}
// Defined here, where Volume is a complete type that unique_ptr can delete.
FirmwareVolumes::~FirmwareVolumes() = default;

EFI_HANDLE FirmwareVolumes::AddVolume(const std::vector<UINT8> &devicePath, std::vector<FirmwareFile> files) {
  volumes_.push_back(std::make_unique<Volume>());
  Volume &v = *volumes_.back();
  v.Files = std::move(files);
  EFI_FIRMWARE_VOLUME2_PROTOCOL &p = v.Protocol;
  HOSTFW_UNIMPLEMENTED(p, GetVolumeAttributes, "FirmwareVolume.GetVolumeAttributes");
  HOSTFW_UNIMPLEMENTED(p, SetVolumeAttributes, "FirmwareVolume.SetVolumeAttributes");
  p.ReadFile = ReadFileThunk;
  p.ReadSection = ReadSectionThunk;
  HOSTFW_UNIMPLEMENTED(p, WriteFile, "FirmwareVolume.WriteFile");
  HOSTFW_UNIMPLEMENTED(p, GetNextFile, "FirmwareVolume.GetNextFile");
  p.KeySize = 8;
  HOSTFW_UNIMPLEMENTED(p, GetInfo, "FirmwareVolume.GetInfo");
  HOSTFW_UNIMPLEMENTED(p, SetInfo, "FirmwareVolume.SetInfo");
  EFI_HANDLE handle = handles_.AddHandle(devicePath);
  // The database is given a pointer into the Volume, which must therefore outlive its use through
  // the handle.
  handles_.Install(handle, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &p);
  return handle;
}

std::vector<UINT8> FirmwareVolumes::FileImage(const FirmwareFile &file) {
  std::vector<UINT8> image;
  for (const FirmwareSection &s : file.Sections) {
    // Each section starts on a multiple of 4, so zeros are added before it: an image of 5 bytes
    // grows to 8, one of 4 stays. No padding follows the last section.
    image.resize((image.size() + 3) & ~size_t(3), 0);
    // The recorded size includes the header but not the padding. It is stored low byte first: 300
    // bytes of data give 304, or 0x130, written as 30 01 00.
    const size_t size = kSectionHeaderSize + s.Data.size();
    image.push_back(UINT8(size));
    image.push_back(UINT8(size >> 8));
    image.push_back(UINT8(size >> 16));
    image.push_back(s.Type);
    image.insert(image.end(), s.Data.begin(), s.Data.end());
  }
  return image;
}

// Name must not be null; both callers check it first. A missing file is an ordinary null result,
// while a protocol pointer that belongs to no volume also fails the test. The callers answer both
// with EFI_NOT_FOUND.
const FirmwareFile *FirmwareVolumes::Lookup(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name) const {
  for (const auto &v : volumes_) {
    if (&v->Protocol != This) continue;
    for (const FirmwareFile &f : v->Files)
      if (GuidEquals(f.Name, *Name)) return &f;
    return nullptr;
  }
  ADD_FAILURE() << "firmware volume service on " << This << ", not a volume of this platform";
  return nullptr;
}

// Into the caller's buffer, or a new pool buffer when *Buffer is NULL.
EFI_STATUS FirmwareVolumes::Hand(const std::vector<UINT8> &data, VOID **Buffer, UINTN *BufferSize,
                                 EFI_STATUS truncated) {
  // The incoming size is not read in this case; it is set to the full length once the allocation
  // has succeeded.
  if (*Buffer == nullptr) {
    *Buffer = pool_.AllocateForCaller(data.size());
    if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    std::memcpy(*Buffer, data.data(), data.size());
    *BufferSize = data.size();
    return EFI_SUCCESS;
  }
  // Saved before it is overwritten, because the caller is told the full size even when the data
  // does not fit.
  const UINTN given = *BufferSize;
  *BufferSize = data.size();
  if (given < data.size()) {
    // For 10 bytes of data and a buffer of 4, ReadSection's warning status copies the first 4
    // bytes, while ReadFile's error status leaves the buffer untouched. Both report 10 as the
    // size.
    if (truncated == EFI_BUFFER_TOO_SMALL) return truncated;
    std::memcpy(*Buffer, data.data(), given);
    return truncated;
  }
  std::memcpy(*Buffer, data.data(), data.size());
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareVolumes::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name,
                                        EFI_SECTION_TYPE Type, UINTN Instance, VOID **Buffer, UINTN *BufferSize,
                                        UINT32 *AuthenticationStatus) {
  if (Name == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const FirmwareFile *file = Lookup(This, Name);
  if (file == nullptr) return EFI_NOT_FOUND;
  for (const FirmwareSection &s : file->Sections) {
    // Instance goes down only on a section of the right type, because the || skips the decrement
    // for the others. Instance 1 thus passes the first match and takes the second.
    if (s.Type != Type || Instance-- != 0) continue;
    *AuthenticationStatus = 0;
    return Hand(s.Data, Buffer, BufferSize, EFI_WARN_BUFFER_TOO_SMALL);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FirmwareVolumes::ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name,
                                     VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                     EFI_FV_FILE_ATTRIBUTES *Attributes, UINT32 *AuthenticationStatus) {
  if (Name == nullptr || Buffer == nullptr || BufferSize == nullptr || FoundType == nullptr ||
      Attributes == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const FirmwareFile *file = Lookup(This, Name);
  if (file == nullptr) return EFI_NOT_FOUND;
  *FoundType = file->Type;
  *Attributes = 0;
  *AuthenticationStatus = 0;
  // The type, attributes and authentication status are already set, so the caller has them even
  // when the buffer proves too small. The temporary image lasts until Hand has copied it.
  return Hand(FileImage(*file), Buffer, BufferSize, EFI_BUFFER_TOO_SMALL);
}

}  // namespace hostfw
