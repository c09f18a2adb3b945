// Load File devices that serve one file for whatever path they are asked
// about: a call with no buffer, or one too small, answers
// EFI_BUFFER_TOO_SMALL with the size; a large enough one receives the bytes.
// Calls are recorded as "LoadFile" (args: the buffer size offered, or "null").
#pragma once

#include <deque>
#include <memory>
#include <vector>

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
  HandleDatabase &handles_;
  std::deque<std::unique_ptr<Device>> devices_;
};

}  // namespace hostfw
