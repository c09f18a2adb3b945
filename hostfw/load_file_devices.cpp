#include "hostfw/load_file_devices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostfw/handles.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform.h"

namespace hostfw {

struct LoadFileDevices::Device {
  EFI_LOAD_FILE_PROTOCOL Protocol{};
  EFI_HANDLE Handle = nullptr;
  std::vector<UINT8> File;
  std::vector<Request> Requests;
};

namespace {

EFI_STATUS EFIAPI LoadFileThunk(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                UINTN *BufferSize, VOID *Buffer) {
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

const std::vector<LoadFileDevices::Request> &LoadFileDevices::Requests(EFI_HANDLE device) const {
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
  d->Requests.push_back({PathBytes(FilePath), BootPolicy != FALSE});
  if (Buffer == nullptr || *BufferSize < d->File.size()) {
    *BufferSize = d->File.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, d->File.data(), d->File.size());
  *BufferSize = d->File.size();
  return EFI_SUCCESS;
}

}  // namespace hostfw
