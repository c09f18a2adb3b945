/*
 * Simulates loading, starting and unloading PE images held in memory. A boot services call enters
 * through a thunk, which gets the Platform from Serve and forwards to its ImageServices. LoadImage
 * checks the bytes, looks up the behaviour defined for them and adds a record that StartImage and
 * UnloadImage later find by handle. A removed record stays in the list with Live cleared.
 * Behaviours are matched by image bytes, not by handle, so one that sets a load result must be
 * defined before that load.
 */
#include "hostfw/images.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hostfw/handles.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform.h"
#include "hostfw/pool.h"
#include "uefi/protocols/device_path.h"

namespace hostfw {
namespace {

constexpr size_t kLfanewOffset = 0x3C;
constexpr UINT16 kMachineX64 = 0x8664;
constexpr UINT16 kMachineI386 = 0x014C;
constexpr UINT16 kMachineEbc = 0x0EBC;
constexpr UINT16 kPe32 = 0x10B;
constexpr UINT16 kPe32Plus = 0x20B;
constexpr size_t kCoffSize = 20;
constexpr size_t kSectionHeaderSize = 40;

// Reads a little-endian field of up to 4 bytes: 64 86 with width 2 gives 0x8664. There is no
// bounds check here, so callers must first prove that offset + width lies inside the image.
UINT32 Le(const std::vector<UINT8> &image, size_t offset, int width) {
  UINT32 value = 0;
  for (int i = 0; i < width; ++i) value |= UINT32(image[offset + i]) << (8 * i);
  return value;
}

// Whether the stock x64 firmware's loader takes the bytes. It answers
// EFI_UNSUPPORTED alike for what is no PE image, is cut short anywhere
// (headers or a section's raw data past the end), is for a machine it cannot
// run (it takes x64, IA32 and EBC images) or of a subsystem that is no UEFI
// image. The code is neither relocated nor run.
bool IsLoadablePe(const std::vector<UINT8> &image) {
  const size_t size = image.size();
  // The image must reach the end of the 4-byte PE header offset at 0x3C, so at least 64 bytes,
  // before that offset can be read.
  if (size < kLfanewOffset + 4 || image[0] != 'M' || image[1] != 'Z') return false;
  const size_t pe = Le(image, kLfanewOffset, 4);
  // Testing pe > size first keeps size - pe from wrapping. The 24 bytes asked for are the
  // signature and the COFF header, which makes the reads below at coff + 2 and coff + 16 valid.
  if (pe > size || size - pe < 4 + kCoffSize || std::memcmp(image.data() + pe, "PE\0\0", 4) != 0)
    return false;
  const size_t coff = pe + 4;
  const size_t optional = coff + kCoffSize;
  const size_t optionalSize = Le(image, coff + 16, 2);
  const size_t sections = Le(image, coff + 2, 2);
  // 70 bytes is the least that covers the last optional header field read here, the 2-byte
  // subsystem at offset 68. The later reads in this header rely on this check.
  if (optionalSize < 70 || optionalSize > size - optional) return false;
  const UINT32 magic = Le(image, optional, 2);
  if (magic != kPe32 && magic != kPe32Plus) return false;
  const UINT32 machine = Le(image, coff, 2);
  if (machine != kMachineX64 && machine != kMachineI386 && machine != kMachineEbc) return false;
  // The subsystem sits at offset 68 in both PE32 and PE32+, so one read serves either magic.
  const UINT32 subsystem = Le(image, optional + 68, 2);
  if (subsystem < 10 || subsystem > 12) return false;
  const size_t table = optional + optionalSize;
  // Offset 60 holds the size of all headers. The section table starts right after the optional
  // header, and 3 sections need 120 bytes from there.
  if (Le(image, optional + 60, 4) > size || sections * kSectionHeaderSize > size - table) return false;
  for (size_t i = 0; i < sections; ++i) {
    const size_t header = table + i * kSectionHeaderSize;
    const UINT64 raw = Le(image, header + 16, 4);
    const UINT64 at = Le(image, header + 20, 4);
    // The sum is taken in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass. A
    // section without raw data, such as zero-initialised data, may carry any file offset.
    if (raw != 0 && at + raw > size) return false;
  }
  return true;
}

}  // namespace

void ImageServices::Define(const std::vector<UINT8> &image, ImageBehavior behavior) {
  // At most one entry exists per image content, so the lookup in BehaviorOf can stop at its first
  // match.
  for (auto &[bytes, defined] : defined_)
    if (bytes == image) {
      defined = std::move(behavior);
      return;
    }
  defined_.emplace_back(image, std::move(behavior));
}

// Called at load for LoadResult and again at start for OnStart, so a Define between the two
// changes what the start runs. The returned reference points into defined_ or default_ and may not
// survive another Define.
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

// An unloaded image and a handle that never was an image both answer false.
bool ImageServices::IsLive(EFI_HANDLE handle) const {
  for (const Loaded &l : loaded_)
    if (l.Handle == handle) return l.Live;
  return false;
}

// Finds live images only, so a handle whose image has returned or been unloaded is rejected by
// StartImage and UnloadImage just like an unknown one.
ImageServices::Loaded *ImageServices::Lookup(EFI_HANDLE handle) {
  if (handle == nullptr) return nullptr;
  for (Loaded &l : loaded_)
    if (l.Handle == handle && l.Live) return &l;
  return nullptr;
}

// Clears the flag but keeps the record, so pointers to it stay usable; StartImage holds one while
// its behaviour runs.
void ImageServices::Remove(Loaded &image) {
  image.Live = false;
  handles_.Uninstall(image.Handle, EFI_LOADED_IMAGE_PROTOCOL_GUID);
}

EFI_STATUS ImageServices::LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path,
                                    VOID *source, UINTN size, EFI_HANDLE *handle) {
  LoadCall call{bootPolicy, parent, path != nullptr ? PathBytes(path) : Bytes{}, {}, EFI_SUCCESS, nullptr};
  // Each return path goes through here, so failed calls are recorded too, with whatever was known
  // by then: a call with an invalid parent has its path but no image bytes.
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
  if (!IsLoadablePe(call.Image)) return finish(EFI_UNSUPPORTED);

  // A refusal set for all images takes precedence over the image's own LoadResult.
  const EFI_STATUS refusal = refuseAll_ != EFI_SUCCESS ? refuseAll_ : BehaviorOf(call.Image).LoadResult;
  // A security violation goes on to create the handle; other errors stop here, leaving *handle
  // untouched and the recorded Handle null.
  if (EFI_ERROR(refusal) && refusal != EFI_SECURITY_VIOLATION) return finish(refusal);

  // Growing the deque at its end does not move existing records, so earlier protocol pointers, and
  // a record held by a running StartImage, stay valid when more images are loaded.
  Loaded &image = loaded_.emplace_back();
  image.Handle = handles_.AddHandle();
  image.Image = call.Image;
  image.DevicePath = call.DevicePath;
  image.Protocol.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  image.Protocol.ParentHandle = parent;
  image.Protocol.SystemTable = &system_;
  image.Refused = refusal == EFI_SECURITY_VIOLATION;
  // As the firmware does for an image handed over in a buffer: the device
  // is the handle the path resolves to, the file path the rest of it (the
  // whole path when no handle takes any of it).
  image.FilePath = image.DevicePath;
  if (!image.DevicePath.empty()) {
    // The locate call advances this pointer past the matched nodes inside DevicePath; PathBytes
    // then copies what is left into FilePath.
    auto *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(image.DevicePath.data());
    EFI_HANDLE device = nullptr;
    if (handles_.LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &device) == EFI_SUCCESS) {
      image.Protocol.DeviceHandle = device;
      image.FilePath = PathBytes(remaining);
    }
    // Taken only after the last assignment to FilePath, since assigning a vector may replace its
    // storage and leave the pointer dangling.
    image.Protocol.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(image.FilePath.data());
  }
  image.Protocol.ImageSize = size;
  image.Protocol.ImageCodeType = EfiLoaderCode;
  image.Protocol.ImageDataType = EfiLoaderData;
  handles_.Install(image.Handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image.Protocol);
  *handle = image.Handle;
  call.Handle = image.Handle;
  // Returns EFI_SECURITY_VIOLATION along with a valid handle for a refused image, which the caller
  // still has to unload.
  return finish(refusal);
}

EFI_STATUS ImageServices::StartImage(EFI_HANDLE handle, UINTN *exitDataSize, CHAR16 **exitData) {
  Loaded *image = Lookup(handle);
  if (image == nullptr || image->Started) return EFI_INVALID_PARAMETER;
  // Loaded against Secure Boot's refusal: never run, loaded until unloaded.
  if (image->Refused) return EFI_SECURITY_VIOLATION;
  // Set before the behaviour runs, so an image that tries to start itself again gets
  // EFI_INVALID_PARAMETER and one that tries to unload itself gets EFI_UNSUPPORTED.
  image->Started = true;

  ImageRun run;
  run.Handle = handle;
  run.Image = image->Image;
  run.DevicePath = image->DevicePath;
  const EFI_LOADED_IMAGE_PROTOCOL &li = image->Protocol;
  run.LoadOptionsSize = li.LoadOptionsSize;
  run.LoadOptionsNull = li.LoadOptions == nullptr;
  // Load options are read now rather than at load, because the caller sets them on the loaded
  // image protocol between the two calls. The size is recorded even when the pointer is null.
  if (li.LoadOptions != nullptr) {
    const auto *options = static_cast<const UINT8 *>(li.LoadOptions);
    run.LoadOptions.assign(options, options + li.LoadOptionsSize);
  }
  run.ParentHandle = li.ParentHandle;
  run.WatchdogSeconds = WatchdogSeconds();

  // Copied: the behaviour may define more images while it runs.
  const ImageBehavior behavior = BehaviorOf(image->Image);
  const EFI_STATUS status = behavior.OnStart ? behavior.OnStart(run) : EFI_SUCCESS;
  // Cleared first, so the caller sees no exit data when there is none or when the pool allocation
  // fails.
  if (exitDataSize != nullptr) *exitDataSize = 0;
  if (exitData != nullptr) *exitData = nullptr;
  // Exit data is handed over only if the caller takes both pointer and size; otherwise nothing is
  // allocated.
  if (!run.ExitData.empty() && exitDataSize != nullptr && exitData != nullptr) {
    // The size is in bytes and counts the terminator: "ok" takes (2 + 1) * 2 = 6.
    const UINTN bytes = (run.ExitData.size() + 1) * sizeof(CHAR16);
    if (auto *buffer = static_cast<CHAR16 *>(pool_.AllocateForCaller(bytes))) {
      std::memcpy(buffer, run.ExitData.c_str(), bytes);
      *exitData = buffer;
      *exitDataSize = bytes;
    }
  }
  // Recorded after the behaviour returns, so an image started from within another one appears in
  // Runs before the outer one.
  Runs.push_back(std::move(run));
  // An application that returns is unloaded by the firmware.
  Remove(*image);
  return status;
}

EFI_STATUS ImageServices::UnloadImage(EFI_HANDLE handle) {
  Loaded *image = Lookup(handle);
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  // A started image is removed by StartImage itself once its behaviour returns. A refused image
  // never counts as started, so it can be unloaded here.
  if (image->Started) return EFI_UNSUPPORTED;
  Remove(*image);
  return EFI_SUCCESS;
}

EFI_STATUS ImageServices::SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN dataSize, CHAR16 *data) {
  // Codes 1 to 0xFFFF are rejected and leave the current timeout as it was; 0 and 0x10000 upwards
  // are accepted.
  if (code <= 0xFFFF && code != 0) return EFI_INVALID_PARAMETER;  // reserved for the firmware
  WatchdogSettings.push_back(timeout);
  return EFI_SUCCESS;
}

namespace {

// The service table holds plain function pointers without a context argument, so each thunk takes
// its Platform from Serve.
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

// Fills these four entries and leaves the rest of the table as it is.
void InstallImageServices(EFI_BOOT_SERVICES &bs) {
  bs.LoadImage = LoadImageThunk;
  bs.StartImage = StartImageThunk;
  bs.UnloadImage = UnloadImageThunk;
  bs.SetWatchdogTimer = SetWatchdogTimerThunk;
}

}  // namespace hostfw
