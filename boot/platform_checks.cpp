#include "boot/platform_checks.h"

#include "boot/encrypted_disk.h"
#include "boot/usb_connect.h"
#include "core/debug_log.h"
#include "core/platform_config.h"
#include "core/pool.h"
#include "core/services.h"
#include "core/variable.h"
#include "core/vendor_guids.h"

PLATFORM_MODE_PROTOCOL *PlatformModeProtocol;

VOID ResetPlatformChecksState() { PlatformModeProtocol = nullptr; }

namespace {

// The factory's consent to the mode switch; a shorter variable gives none.
constexpr UINTN FACTORY_CONFIG_MODE_SWITCH_BYTE = 19;
// The platform mode held while an option on an encrypted disk boots.
constexpr UINT32 ENCRYPTED_DISK_BOOT_MODE = 2;

PLATFORM_MODE_PROTOCOL *LocatePlatformMode() {
  if (PlatformModeProtocol == nullptr)
    PlatformModeProtocol = LocateInterface<PLATFORM_MODE_PROTOCOL>(PLATFORM_MODE_PROTOCOL_GUID);
  return PlatformModeProtocol;
}

BOOLEAN IsModeSwitchAllowed() {
  PoolPtr<UINT8> Flags;
  UINTN Size = 0;
  UINT8 Allow = 0;
  if (ReadFactoryConfigFlags(Flags.OutPtr(), &Size) == EFI_SUCCESS && Size > FACTORY_CONFIG_MODE_SWITCH_BYTE)
    Allow = Flags.Get()[FACTORY_CONFIG_MODE_SWITCH_BYTE];
  return Allow != 0 && PcdGetBool(PLATFORM_SETTING::ENCRYPTED_BOOT_MODE_ENABLE);
}

}  // namespace

EFI_STATUS ReadFactoryConfigFlags(UINT8 **Buffer, UINTN *Size) {
  return ReadVariableAlloc(FACTORY_CONFIG_FLAGS_NAME, &FACTORY_CONFIG_FLAGS_GUID, reinterpret_cast<VOID **>(Buffer),
                           Size);
}

VOID SetPlatformMode(UINT32 Mode) {
  PLATFORM_MODE_PROTOCOL *Platform = LocatePlatformMode();
  if (Platform != nullptr) Platform->WriteMode(&Mode);
}

VOID RestorePlatformMode(const EncryptedDiskBootState &State) {
  if (State.Overridden && State.ModeRead) SetPlatformMode(State.SavedMode);
}

EncryptedDiskBootState PrepareEncryptedDiskBoot(const BOOT_LOAD_OPTION *Option) {
  EncryptedDiskBootState State = {FALSE, 0, FALSE};
  if (!IsOptionOnEncryptedDisk(Option)) {
    RL_LOG("encrypted disk: the option's disk holds no encrypted volume, no measures");
    return State;
  }

  if (IsModeSwitchAllowed()) {
    // The boot needs the mode whether or not the current one can be read;
    // only a mode that was read is put back afterwards, never a 0 the
    // platform did not have.
    State.Overridden = TRUE;
    UINT32 Mode = 0;
    PLATFORM_MODE_PROTOCOL *Platform = LocatePlatformMode();
    if (Platform != nullptr && !EFI_ERROR(Platform->ReadMode(&Mode))) {
      State.SavedMode = Mode;
      State.ModeRead = TRUE;
    }
    SetPlatformMode(ENCRYPTED_DISK_BOOT_MODE);
    if (State.ModeRead)
      RL_LOG("encrypted disk: platform mode ", ENCRYPTED_DISK_BOOT_MODE, " set for the boot, mode ", State.SavedMode,
             " put back after it");
    else
      RL_LOG("encrypted disk: platform mode ", ENCRYPTED_DISK_BOOT_MODE,
             " set for the boot; the mode before could not be read and is not put back");
  } else {
    RL_LOG("encrypted disk: the platform mode switch is not allowed (FactoryConfigFlags or the setting), mode kept");
  }

  // Done once for the life of the platform: the token records it.
  const BOOLEAN UsbConnectNeeded = IsUsbConnectNeeded();
  RL_LOG("encrypted disk: the USB connect is ", UsbConnectNeeded ? "asked for" : "not asked for");
  if (UsbConnectNeeded && !PcdGetBool(PLATFORM_SETTING::USB_HOSTS_CONNECTED)) {
    const EFI_STATUS Connected = ConnectUsbHostsRecursively();
    RL_LOG("encrypted disk: USB host controllers connected: ", LogStatus(Connected));
    if (Connected == EFI_SUCCESS) PcdSetBool(PLATFORM_SETTING::USB_HOSTS_CONNECTED, TRUE);
  }
  return State;
}
