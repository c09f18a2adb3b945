// Image services over PE bytes: LoadImage from a source buffer (BootPolicy
// and parent recorded) checks the PE headers as an x64 firmware does and
// creates a handle with EFI_LOADED_IMAGE_PROTOCOL (DeviceHandle: the handle
// the path resolves to, FilePath: the rest); StartImage runs the host
// behaviour a test gave the image and hands back its status and exit data
// (pool the caller frees), but refuses an image Secure Boot refused; an
// application that returns is unloaded by the platform, as UEFI says;
// UnloadImage removes a loaded, not yet started image. The watchdog records
// every SetWatchdogTimer.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "uefi/protocols/loaded_image.h"
#include "uefi/tables.h"

namespace hostfw {

class HandleDatabase;
class PoolLedger;

// What a started image saw, and what it answers.
struct ImageRun {
  EFI_HANDLE Handle = nullptr;
  std::vector<UINT8> Image;          // the bytes LoadImage received
  std::vector<UINT8> DevicePath;     // the path LoadImage received (empty for NULL)
  std::vector<UINT8> LoadOptions;    // LoadOptionsSize bytes at LoadOptions when started
  UINT32 LoadOptionsSize = 0;
  bool LoadOptionsNull = true;
  EFI_HANDLE ParentHandle = nullptr;  // the loaded image's ParentHandle when started
  UINTN WatchdogSeconds = 0;          // the watchdog as armed when started
  // Set by the behaviour: handed back as exit data (terminator added).
  std::u16string ExitData;
};

struct ImageBehavior {
  // EFI_SECURITY_VIOLATION: loaded and refused, the handle is still returned
  // (UEFI); any other error: refused with no handle.
  EFI_STATUS LoadResult = EFI_SUCCESS;
  std::function<EFI_STATUS(ImageRun &)> OnStart;  // none: returns EFI_SUCCESS
};

struct LoadCall {
  BOOLEAN BootPolicy;
  EFI_HANDLE Parent;
  std::vector<UINT8> DevicePath;
  std::vector<UINT8> Image;
  EFI_STATUS Result;
  EFI_HANDLE Handle;  // NULL when none was returned
};

class ImageServices {
 public:
  ImageServices(HandleDatabase &handles, PoolLedger &pool, EFI_SYSTEM_TABLE &system)
      : handles_(handles), pool_(pool), system_(system) {}
  ImageServices(const ImageServices &) = delete;
  ImageServices &operator=(const ImageServices &) = delete;

  // Behaviour of the image whose bytes are exactly `image` (replaces an
  // earlier one).
  void Define(const std::vector<UINT8> &image, ImageBehavior behavior);
  // Behaviour of every image not defined one by one.
  void DefineDefault(ImageBehavior behavior) { default_ = std::move(behavior); }
  // Secure Boot refuses every image with `status` (see ImageBehavior).
  void RefuseAll(EFI_STATUS status) { refuseAll_ = status; }

  std::vector<LoadCall> Loads;
  std::vector<ImageRun> Runs;
  // Images loaded and neither started-and-returned nor unloaded.
  size_t LiveImages() const;
  bool IsLive(EFI_HANDLE handle) const;

  // The watchdog: every timeout set, in order, and the current one (0: off).
  std::vector<UINTN> WatchdogSettings;
  UINTN WatchdogSeconds() const { return WatchdogSettings.empty() ? 0 : WatchdogSettings.back(); }

  // UEFI semantics of the services.
  EFI_STATUS LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, VOID *source,
                       UINTN size, EFI_HANDLE *handle);
  EFI_STATUS StartImage(EFI_HANDLE handle, UINTN *exitDataSize, CHAR16 **exitData);
  EFI_STATUS UnloadImage(EFI_HANDLE handle);
  EFI_STATUS SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN dataSize, CHAR16 *data);

 private:
  struct Loaded {
    EFI_HANDLE Handle;
    EFI_LOADED_IMAGE_PROTOCOL Protocol;
    std::vector<UINT8> Image;
    std::vector<UINT8> DevicePath;
    std::vector<UINT8> FilePath;  // the loaded image's FilePath points here
    bool Refused = false;         // loaded with EFI_SECURITY_VIOLATION
    bool Live = true;
    bool Started = false;
  };
  Loaded *Lookup(EFI_HANDLE handle);
  const ImageBehavior &BehaviorOf(const std::vector<UINT8> &image) const;
  void Remove(Loaded &image);

  HandleDatabase &handles_;
  PoolLedger &pool_;
  EFI_SYSTEM_TABLE &system_;
  std::vector<std::pair<std::vector<UINT8>, ImageBehavior>> defined_;
  ImageBehavior default_;
  EFI_STATUS refuseAll_ = EFI_SUCCESS;
  std::deque<Loaded> loaded_;  // stable addresses for the protocol records
};

void InstallImageServices(EFI_BOOT_SERVICES &bs);

}  // namespace hostfw
