/*
 * Serves vendor protocols from values held in PlatformVendor. Each install method that takes
 * values stores them and fills the member table before publishing it on a fresh handle. The thunks
 * get back to those values through the Platform that Serve passes to their lambdas.
 */
#include "hostfw/platform_vendor.h"

#include <string>

#include "hostfw/handles.h"
#include "hostfw/platform.h"
#include "uefi/protocols/usb_connect_skip.h"

namespace hostfw {
namespace {

EFI_STATUS EFIAPI ReadModeThunk(UINT32 *Mode) {
  return Serve("PlatformMode.ReadMode", "", [&](Platform &p) {
    *Mode = p.vendor.Mode;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI WriteModeThunk(UINT32 *Mode) {
  // Mode must not be null: it is read for the recorded argument before the lambda runs.
  return Serve("PlatformMode.WriteMode", std::to_string(*Mode), [&](Platform &p) {
    p.vendor.Mode = *Mode;
    p.vendor.ModeWrites.push_back(*Mode);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI GetSettingThunk(UINT32 *Setting) {
  return Serve("UsbConnectSetting.GetSetting", std::to_string(*Setting), [&](Platform &p) {
    *Setting = p.vendor.Setting;
    // *Setting has been written by now even when this status is an error.
    return p.vendor.SettingStatus;
  });
}

}  // namespace

void PlatformVendor::InstallPlatformMode(UINT32 mode) {
  Mode = mode;
  PlatformMode = {ReadModeThunk, WriteModeThunk};
  handles_.Install(handles_.AddHandle(), PLATFORM_MODE_PROTOCOL_GUID, &PlatformMode);
}

void PlatformVendor::InstallUsbConnectSkip() {
  // The one-byte member only supplies a non-null interface address.
  handles_.Install(handles_.AddHandle(), USB_CONNECT_SKIP_PROTOCOL_GUID, &skipMarker_);
}

void PlatformVendor::InstallUsbConnectSetting(UINT32 setting, EFI_STATUS status) {
  Setting = setting;
  SettingStatus = status;
  UsbConnectSetting = {GetSettingThunk};
  handles_.Install(handles_.AddHandle(), USB_CONNECT_SETTING_PROTOCOL_GUID, &UsbConnectSetting);
}

}  // namespace hostfw
