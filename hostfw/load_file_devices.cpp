/*
 * Simulates devices that hand a boot file or a disk image to their caller through the Load File
 * protocol. A call arrives at one shared thunk, and LoadFile finds the device by the address of
 * its protocol record, logs the request and either copies the file or passes on to ServeImage. For
 * a disk image, a filled buffer is registered as a RAM disk and may get a file system volume.
 * Callers usually make two calls, one to learn the size and one to fetch the bytes.
 */
#include "hostfw/load_file_devices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostfw/handles.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform.h"

namespace hostfw {

// The address of Protocol identifies the device in LoadFile, so a Device must not move once its
// protocol is installed; devices_ therefore holds it by unique_ptr.
struct LoadFileDevices::Device {
  EFI_LOAD_FILE_PROTOCOL Protocol{};
  EFI_HANDLE Handle = nullptr;
  std::vector<UINT8> File;
  std::optional<FileSystemImage> Image;
  std::vector<Request> Requests;
};

namespace {

EFI_STATUS EFIAPI LoadFileThunk(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                UINTN *BufferSize, VOID *Buffer) {
  // The size is read only when both pointers are set, because this runs before LoadFile has
  // checked them.
  std::string args = Buffer == nullptr || BufferSize == nullptr ? "null" : std::to_string(*BufferSize);
  return Serve("LoadFile", std::move(args), [&](Platform &p) {
    return p.loadFiles.LoadFile(This, FilePath, BootPolicy, BufferSize, Buffer);
  });
}

}  // namespace

LoadFileDevices::LoadFileDevices(HandleDatabase &handles) : handles_(handles) {}
LoadFileDevices::~LoadFileDevices() = default;

EFI_HANDLE LoadFileDevices::AddDevice(const std::vector<UINT8> &devicePath, std::vector<UINT8> file) {
  devices_.push_back(std::make_unique<Device>());
  Device &d = *devices_.back();
  d.Protocol.LoadFile = LoadFileThunk;
  d.File = std::move(file);
  d.Handle = handles_.AddHandle(devicePath);
  handles_.Install(d.Handle, EFI_LOAD_FILE_PROTOCOL_GUID, &d.Protocol);
  return d.Handle;
}

EFI_HANDLE LoadFileDevices::AddFileSystemDevice(const std::vector<UINT8> &devicePath, FileSystemImage image) {
  Platform::Current().ramDisks.Install();
  EFI_HANDLE handle = AddDevice(devicePath, {});
  // Relies on AddDevice having just appended the device at the back. Once Image is set, LoadFile
  // ignores the empty File.
  devices_.back()->Image = std::move(image);
  return handle;
}

const std::vector<LoadFileDevices::Request> &LoadFileDevices::Requests(EFI_HANDLE device) const {
  // Static because the method returns a reference; an unknown handle fails the test and gets this
  // empty list.
  static const std::vector<Request> none;
  for (const auto &d : devices_)
    if (d->Handle == device) return d->Requests;
  ADD_FAILURE() << device << " is not a Load File device of this platform";
  return none;
}

EFI_STATUS LoadFileDevices::LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                     BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer) {
  Device *d = nullptr;
  for (const auto &candidate : devices_)
    if (&candidate->Protocol == This) d = candidate.get();
  if (d == nullptr) {
    ADD_FAILURE() << "LoadFile on " << This << ", not a Load File device of this platform";
    return EFI_INVALID_PARAMETER;
  }
  if (FilePath == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // Logged before the buffer is looked at, so a size query followed by a read leaves two requests,
  // while a call with a null argument leaves none.
  d->Requests.push_back({PathBytes(FilePath), BootPolicy != FALSE});
  if (d->Image) return ServeImage(*d, BufferSize, Buffer);
  // The needed size is reported and the buffer left alone. An empty file still answers a null
  // buffer with EFI_BUFFER_TOO_SMALL and size 0.
  if (Buffer == nullptr || *BufferSize < d->File.size()) {
    *BufferSize = d->File.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, d->File.data(), d->File.size());
  *BufferSize = d->File.size();
  return EFI_SUCCESS;
}

// The filled buffer becomes a RAM disk under the device's own path, and the
// firmware finds the image's file system on it at once.
EFI_STATUS LoadFileDevices::ServeImage(Device &d, UINTN *BufferSize, VOID *Buffer) {
  const FileSystemImage &image = *d.Image;
  const UINTN size = image.Bytes.size();
  if (Buffer == nullptr || *BufferSize < size) {
    // Only the call without a buffer learns that this is a file system image; a buffer that is
    // merely too small gets the ordinary error.
    const EFI_STATUS status = Buffer == nullptr ? EFI_WARN_FILE_SYSTEM : EFI_BUFFER_TOO_SMALL;
    *BufferSize = size;
    return status;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (size != 0) std::memcpy(Buffer, image.Bytes.data(), size);
  *BufferSize = size;
  if (!image.Publish) return EFI_SUCCESS;
  Platform &p = Platform::Current();
  auto *parent = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(handles_.Interface(d.Handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  EFI_DEVICE_PATH_PROTOCOL *diskPath = nullptr;
  const EFI_STATUS status = p.ramDisks.Protocol()->Register(reinterpret_cast<uintptr_t>(Buffer), size,
                                                            &EFI_VIRTUAL_DISK_GUID, parent, &diskPath);
  // By now the buffer is filled and the size set, although the call reports the error.
  if (EFI_ERROR(status)) return status;
  // Register gives back a path, not a handle, so the disk is looked up by its path bytes. That has
  // to happen before the path is freed on the next line.
  EFI_HANDLE disk = p.ramDisks.Find(PathBytes(diskPath));
  p.pool.FreePool(diskPath);
  if (image.Volume) p.files.InstallVolume(disk, *image.Volume);
  return EFI_SUCCESS;
}

}  // namespace hostfw
