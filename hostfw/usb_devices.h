// USB devices: a handle with a device path and an EFI_USB_IO_PROTOCOL that
// hands out the device descriptor, the descriptor of the handle's interface,
// the supported language table and string descriptors (each a new pool
// string the caller frees, terminated unless the test says otherwise). A USB
// host controller is a PCI function (hostfw/pci_devices.h) whose first
// ConnectController creates the handles of the devices plugged into it.
// Members record "UsbIo.GetDeviceDescriptor", "UsbIo.GetInterfaceDescriptor",
// "UsbIo.GetSupportedLanguages" and "UsbIo.GetStringDescriptor" (args:
// "language index"); each can be made to fail.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostfw/file_systems.h"
#include "hostfw/pci_devices.h"
#include "uefi/protocols/usb_io.h"

namespace hostfw {

class Controllers;
class HandleDatabase;
class PoolLedger;

constexpr UINT16 kLangEnglishUs = 0x0409;
constexpr UINT16 kLangGerman = 0x0407;
constexpr UINT8 kSerialStringIndex = 3;

struct UsbString {
  std::u16string Text;
  bool Terminated = true;
};

struct UsbDeviceSpec {
  EFI_USB_DEVICE_DESCRIPTOR Device{};
  EFI_USB_INTERFACE_DESCRIPTOR Interface{};
  std::vector<UINT16> Languages{kLangEnglishUs};
  // By language and string index.
  std::map<std::pair<UINT16, UINT8>, UsbString> Strings;
};

// A mass-storage stick: class 0 in the device descriptor, SCSI bulk-only in
// its interface, and the serial number as string 3 in US English (no serial
// string when empty).
UsbDeviceSpec UsbStick(UINT16 vendor, UINT16 product, std::u16string serial, UINT8 interfaceNumber = 0);

class UsbDevices {
 public:
  UsbDevices(HandleDatabase &handles, PoolLedger &pool, Controllers &controllers, PciDevices &pci, FileSystems &files);
  ~UsbDevices();
  UsbDevices(const UsbDevices &) = delete;
  UsbDevices &operator=(const UsbDevices &) = delete;

  // A USB device enumerated already: a new handle, or one that exists (a
  // disk or volume on the stick).
  EFI_HANDLE AddDevice(const std::vector<UINT8> &devicePath, UsbDeviceSpec params);
  void InstallDevice(EFI_HANDLE handle, UsbDeviceSpec params);

  // A PCI USB host controller at the path (xHCI unless told otherwise).
  EFI_HANDLE AddHostController(const std::vector<UINT8> &devicePath, PciClass pciClass = kXhciController);
  // A device in a port of the controller: when the controller is first
  // connected it becomes a handle at the controller's path plus a USB node
  // for the port, with a file system on it when one is given.
  void Plug(EFI_HANDLE controller, UINT8 port, UsbDeviceSpec params, std::optional<VolumeSpec> volume = std::nullopt);
  // The handles the controller's connect created, in port order of plugging.
  std::vector<EFI_HANDLE> DevicesOn(EFI_HANDLE controller) const;

  struct Device;
  Device *Find(EFI_USB_IO_PROTOCOL *This, const char *service) const;
  EFI_STATUS GetStringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 LangID, UINT8 StringID, CHAR16 **String);

 private:
  struct Port {
    EFI_HANDLE Controller;
    UINT8 Number;
    UsbDeviceSpec Params;
    std::optional<VolumeSpec> Volume;
    EFI_HANDLE Handle = nullptr;
  };
  EFI_STATUS Enumerate(EFI_HANDLE controller);

  HandleDatabase &handles_;
  PoolLedger &pool_;
  Controllers &controllers_;
  PciDevices &pci_;
  FileSystems &files_;
  std::deque<std::unique_ptr<Device>> devices_;
  std::vector<Port> ports_;
};

}  // namespace hostfw
