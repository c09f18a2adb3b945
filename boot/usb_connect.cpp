#include "boot/usb_connect.h"

#include "core/pool.h"
#include "core/port_io.h"
#include "core/services.h"
#include "uefi/protocols/pci_io.h"
#include "uefi/protocols/usb_connect_setting.h"
#include "uefi/protocols/usb_connect_skip.h"

namespace {

constexpr UINT16 CMOS_INDEX_PORT = 0x70;
constexpr UINT16 CMOS_DATA_PORT = 0x71;
// Preset before GetSetting, so only a setting the service wrote can ask for
// the connect.
constexpr UINT32 USB_CONNECT_SETTING_UNSET = 5;

constexpr UINTN CLASS_CODE_SUBCLASS = 1;
constexpr UINTN CLASS_CODE_BASE_CLASS = 2;

// EFI_SUCCESS for a function that is not a USB host controller.
EFI_STATUS ConnectIfUsbHost(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = BootServices->HandleProtocol(Handle, &EFI_PCI_IO_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_NOT_FOUND;
  EFI_PCI_IO_PROTOCOL *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);
  // Programming interface, sub-class, base class.
  UINT8 ClassCode[3];
  Status = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET, sizeof ClassCode, ClassCode);
  if (EFI_ERROR(Status)) return Status;
  if (ClassCode[CLASS_CODE_BASE_CLASS] != PCI_CLASS_SERIAL || ClassCode[CLASS_CODE_SUBCLASS] != PCI_CLASS_SERIAL_USB)
    return EFI_SUCCESS;
  return BootServices->ConnectController(Handle, nullptr, nullptr, TRUE);
}

}  // namespace

BOOLEAN IsUsbConnectNeeded() {
  VOID *Interface = nullptr;
  if (BootServices->LocateProtocol(&USB_CONNECT_SKIP_PROTOCOL_GUID, nullptr, &Interface) == EFI_SUCCESS) return FALSE;

  // Index write and data read back to back.
  IoWrite8(CMOS_INDEX_PORT, USB_CONNECT_CMOS_REGISTER);
  if ((IoRead8(CMOS_DATA_PORT) & USB_CONNECT_CMOS_ENABLE) == 0) return FALSE;

  UINT32 Setting = USB_CONNECT_SETTING_UNSET;
  USB_CONNECT_SETTING_PROTOCOL *SettingService =
      LocateInterface<USB_CONNECT_SETTING_PROTOCOL>(USB_CONNECT_SETTING_PROTOCOL_GUID);
  if (SettingService == nullptr) return TRUE;
  // A setting that cannot be read counts as asking for the connect, as a
  // missing service does: the connect is what brings up the USB keyboard a
  // user needs to type at the encrypted disk's unlock prompt, while a
  // needless connect costs only time.
  if (SettingService->GetSetting(&Setting) != EFI_SUCCESS) return TRUE;
  return Setting == USB_CONNECT_SETTING_CONNECT;
}

EFI_STATUS ConnectUsbHostsRecursively() {
  PoolPtr<EFI_HANDLE> Handles;
  UINTN Count = 0;
  const EFI_STATUS Status =
      BootServices->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &Count, Handles.OutPtr());
  if (EFI_ERROR(Status)) return Status;

  // Any function left unexamined or unconnected keeps the pass from counting
  // as done, whatever the order the functions come in, so it is tried again.
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN i = 0; i < Count; ++i) {
    const EFI_STATUS HandleStatus = ConnectIfUsbHost(Handles.Get()[i]);
    if (EFI_ERROR(HandleStatus)) Result = HandleStatus;
  }
  return Result;
}
