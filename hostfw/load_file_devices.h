// Load File devices that serve one file for whatever path they are asked
// about: a call with no buffer, or one too small, answers
// EFI_BUFFER_TOO_SMALL with the size; a large enough one receives the bytes.
// A device serving a file system image answers a call with no buffer with
// EFI_WARN_FILE_SYSTEM instead, and publishes the filled buffer as a RAM disk
// under its own path (hostfw/ram_disk.h).
// Calls are recorded as "LoadFile" (args: the buffer size offered, or "null").
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "hostfw/file_systems.h"
#include "uefi/protocols/load_file.h"
#include "uefi/tables.h"

namespace hostfw {

class HandleDatabase;

class LoadFileDevices {
 public:
  explicit LoadFileDevices(HandleDatabase &handles);
  ~LoadFileDevices();
  LoadFileDevices(const LoadFileDevices &) = delete;
  LoadFileDevices &operator=(const LoadFileDevices &) = delete;

  // A new handle with the device path bytes and a Load File protocol.
  EFI_HANDLE AddDevice(const std::vector<UINT8> &devicePath, std::vector<UINT8> file);
  // What a file system image device hands over: the bytes the buffer
  // receives, and the file system the firmware finds on the RAM disk made of
  // them (none: a disk without one). Publish false fills the buffer but
  // registers no RAM disk.
  struct FileSystemImage {
    std::vector<UINT8> Bytes;
    std::optional<VolumeSpec> Volume = VolumeSpec{};
    bool Publish = true;
  };
  // Such a device; the platform gets the RAM disk protocol with it.
  EFI_HANDLE AddFileSystemDevice(const std::vector<UINT8> &devicePath, FileSystemImage image);
  // The file paths the device was handed, in call order, and its BootPolicy.
  struct Request {
    std::vector<UINT8> FilePath;
    bool BootPolicy;
  };
  const std::vector<Request> &Requests(EFI_HANDLE device) const;

  struct Device;
  EFI_STATUS LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                      UINTN *BufferSize, VOID *Buffer);

 private:
  EFI_STATUS ServeImage(Device &d, UINTN *BufferSize, VOID *Buffer);

  HandleDatabase &handles_;
  std::deque<std::unique_ptr<Device>> devices_;
};

}  // namespace hostfw
