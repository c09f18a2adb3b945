// The platform's vendor services around an encrypted-disk boot, each put on a
// handle of its own only when a test installs it. Their members take no
// interface pointer, so the thunks reach this state through the platform.
// - PLATFORM_MODE_PROTOCOL over one mode value: "PlatformMode.ReadMode",
//   "PlatformMode.WriteMode" (args: the value written); both can be made to fail.
// - USB_CONNECT_SKIP_PROTOCOL: a marker with no members.
// - USB_CONNECT_SETTING_PROTOCOL: "UsbConnectSetting.GetSetting" (args: the
//   value *Setting held on entry) stores Setting and answers SettingStatus.
#pragma once

#include <vector>

#include "uefi/protocols/platform_mode.h"
#include "uefi/protocols/usb_connect_setting.h"

namespace hostfw {

class HandleDatabase;

class PlatformVendor {
 public:
  explicit PlatformVendor(HandleDatabase &handles) : handles_(handles) {}
  PlatformVendor(const PlatformVendor &) = delete;
  PlatformVendor &operator=(const PlatformVendor &) = delete;

  void InstallPlatformMode(UINT32 mode);
  void InstallUsbConnectSkip();
  void InstallUsbConnectSetting(UINT32 setting, EFI_STATUS status = EFI_SUCCESS);

  UINT32 Mode = 0;
  std::vector<UINT32> ModeWrites;
  UINT32 Setting = 0;
  EFI_STATUS SettingStatus = EFI_SUCCESS;

  PLATFORM_MODE_PROTOCOL PlatformMode{};
  USB_CONNECT_SETTING_PROTOCOL UsbConnectSetting{};

 private:
  HandleDatabase &handles_;
  UINT8 skipMarker_ = 0;
};

}  // namespace hostfw
