#include "hostfw/images.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hostfw/handles.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform.h"
#include "hostfw/pool.h"

namespace hostfw {
namespace {

constexpr size_t kLfanewOffset = 0x3C;

// Only the signatures: the platform does not relocate or run the code.
bool LooksLikePe(const std::vector<UINT8> &image) {
  if (image.size() < kLfanewOffset + 4 || image[0] != 'M' || image[1] != 'Z') return false;
  uint32_t lfanew = 0;
  std::memcpy(&lfanew, image.data() + kLfanewOffset, 4);
  return lfanew <= image.size() - 4 && std::memcmp(image.data() + lfanew, "PE\0\0", 4) == 0;
}

}  // namespace

void ImageServices::Define(const std::vector<UINT8> &image, ImageBehavior behavior) {
  for (auto &[bytes, defined] : defined_)
    if (bytes == image) {
      defined = std::move(behavior);
      return;
    }
  defined_.emplace_back(image, std::move(behavior));
}

const ImageBehavior &ImageServices::BehaviorOf(const std::vector<UINT8> &image) const {
  for (const auto &[bytes, behavior] : defined_)
    if (bytes == image) return behavior;
  return default_;
}

size_t ImageServices::LiveImages() const {
  size_t n = 0;
  for (const Loaded &l : loaded_) n += l.Live ? 1 : 0;
  return n;
}

bool ImageServices::IsLive(EFI_HANDLE handle) const {
  for (const Loaded &l : loaded_)
    if (l.Handle == handle) return l.Live;
  return false;
}

ImageServices::Loaded *ImageServices::Lookup(EFI_HANDLE handle) {
  if (handle == nullptr) return nullptr;
  for (Loaded &l : loaded_)
    if (l.Handle == handle && l.Live) return &l;
  return nullptr;
}

void ImageServices::Remove(Loaded &image) {
  image.Live = false;
  handles_.Uninstall(image.Handle, EFI_LOADED_IMAGE_PROTOCOL_GUID);
}

EFI_STATUS ImageServices::LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path,
                                    VOID *source, UINTN size, EFI_HANDLE *handle) {
  LoadCall call{bootPolicy, parent, path != nullptr ? PathBytes(path) : Bytes{}, {}, EFI_SUCCESS, nullptr};
  auto finish = [&](EFI_STATUS status) {
    call.Result = status;
    Loads.push_back(call);
    return status;
  };
  if (handle == nullptr || !handles_.IsValid(parent)) return finish(EFI_INVALID_PARAMETER);
  // Loading by path alone (reading the file through the platform) is not
  // simulated: the boot path always hands the image over.
  if (source == nullptr) {
    ADD_FAILURE() << "LoadImage without a source buffer is not simulated";
    return finish(EFI_UNSUPPORTED);
  }
  const auto *bytes = static_cast<const UINT8 *>(source);
  call.Image.assign(bytes, bytes + size);
  if (!LooksLikePe(call.Image)) return finish(EFI_LOAD_ERROR);

  const EFI_STATUS refusal = refuseAll_ != EFI_SUCCESS ? refuseAll_ : BehaviorOf(call.Image).LoadResult;
  if (EFI_ERROR(refusal) && refusal != EFI_SECURITY_VIOLATION) return finish(refusal);

  Loaded &image = loaded_.emplace_back();
  image.Handle = handles_.AddHandle();
  image.Image = call.Image;
  image.DevicePath = call.DevicePath;
  image.Protocol.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  image.Protocol.ParentHandle = parent;
  image.Protocol.SystemTable = &system_;
  image.Protocol.FilePath = image.DevicePath.empty()
                                ? nullptr
                                : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(image.DevicePath.data());
  image.Protocol.ImageSize = size;
  image.Protocol.ImageCodeType = EfiLoaderCode;
  image.Protocol.ImageDataType = EfiLoaderData;
  handles_.Install(image.Handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image.Protocol);
  *handle = image.Handle;
  call.Handle = image.Handle;
  return finish(refusal);
}

EFI_STATUS ImageServices::StartImage(EFI_HANDLE handle, UINTN *exitDataSize, CHAR16 **exitData) {
  Loaded *image = Lookup(handle);
  if (image == nullptr || image->Started) return EFI_INVALID_PARAMETER;
  image->Started = true;

  ImageRun run;
  run.Handle = handle;
  run.Image = image->Image;
  run.DevicePath = image->DevicePath;
  const EFI_LOADED_IMAGE_PROTOCOL &li = image->Protocol;
  run.LoadOptionsSize = li.LoadOptionsSize;
  run.LoadOptionsNull = li.LoadOptions == nullptr;
  if (li.LoadOptions != nullptr) {
    const auto *options = static_cast<const UINT8 *>(li.LoadOptions);
    run.LoadOptions.assign(options, options + li.LoadOptionsSize);
  }
  run.ParentHandle = li.ParentHandle;
  run.WatchdogSeconds = WatchdogSeconds();

  // Copied: the behaviour may define more images while it runs.
  const ImageBehavior behavior = BehaviorOf(image->Image);
  const EFI_STATUS status = behavior.OnStart ? behavior.OnStart(run) : EFI_SUCCESS;
  if (exitDataSize != nullptr) *exitDataSize = 0;
  if (exitData != nullptr) *exitData = nullptr;
  if (!run.ExitData.empty() && exitDataSize != nullptr && exitData != nullptr) {
    const UINTN bytes = (run.ExitData.size() + 1) * sizeof(CHAR16);
    if (auto *buffer = static_cast<CHAR16 *>(pool_.AllocateForCaller(bytes))) {
      std::memcpy(buffer, run.ExitData.c_str(), bytes);
      *exitData = buffer;
      *exitDataSize = bytes;
    }
  }
  Runs.push_back(std::move(run));
  // An application that returns is unloaded by the firmware.
  Remove(*image);
  return status;
}

EFI_STATUS ImageServices::UnloadImage(EFI_HANDLE handle) {
  Loaded *image = Lookup(handle);
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  if (image->Started) return EFI_UNSUPPORTED;
  Remove(*image);
  return EFI_SUCCESS;
}

EFI_STATUS ImageServices::SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN dataSize, CHAR16 *data) {
  if (code <= 0xFFFF && code != 0) return EFI_INVALID_PARAMETER;  // reserved for the firmware
  WatchdogSettings.push_back(timeout);
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS EFIAPI LoadImageThunk(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                 EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer, UINTN SourceSize,
                                 EFI_HANDLE *ImageHandle) {
  return Serve("LoadImage", std::to_string(SourceSize), [&](Platform &p) {
    return p.images.LoadImage(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize, ImageHandle);
  });
}

EFI_STATUS EFIAPI StartImageThunk(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  return Serve("StartImage", "",
               [&](Platform &p) { return p.images.StartImage(ImageHandle, ExitDataSize, ExitData); });
}

EFI_STATUS EFIAPI UnloadImageThunk(EFI_HANDLE ImageHandle) {
  return Serve("UnloadImage", "", [&](Platform &p) { return p.images.UnloadImage(ImageHandle); });
}

EFI_STATUS EFIAPI SetWatchdogTimerThunk(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData) {
  return Serve("SetWatchdogTimer", std::to_string(Timeout), [&](Platform &p) {
    return p.images.SetWatchdogTimer(Timeout, WatchdogCode, DataSize, WatchdogData);
  });
}

}  // namespace

void InstallImageServices(EFI_BOOT_SERVICES &bs) {
  bs.LoadImage = LoadImageThunk;
  bs.StartImage = StartImageThunk;
  bs.UnloadImage = UnloadImageThunk;
  bs.SetWatchdogTimer = SetWatchdogTimerThunk;
}

}  // namespace hostfw
