/*
 * Simulates USB devices and the host controllers that discover them. Plug only queues a device on
 * a port; connecting the controller runs Enumerate, which builds the device path, obtains a handle
 * and has InstallDevice put a USB I/O protocol on it. Driver calls enter through the thunks, where
 * Find leads from the protocol pointer back to the Device whose Params hold the answer. Ownership
 * differs by call: a string descriptor is a new pool copy for the caller, while the language table
 * stays with the device.
 */
#include "hostfw/usb_devices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostfw/controllers.h"
#include "hostfw/handles.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform.h"
#include "hostfw/pool.h"
#include "hostfw/stubs.h"

namespace hostfw {

// The handle database is given the address of Protocol and Find compares against it, so a Device
// has to stay at one heap address while devices_ grows.
struct UsbDevices::Device {
  EFI_USB_IO_PROTOCOL Protocol{};
  EFI_HANDLE Handle = nullptr;
  UsbDeviceSpec Params;
};

namespace {

// Table members are plain functions with no object behind them, so Serve supplies the Platform and
// Find maps This to its Device. An unknown This adds a test failure in Find and also returns
// EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI GetDeviceDescriptorThunk(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Descriptor) {
  return Serve("UsbIo.GetDeviceDescriptor", "", [&](Platform &p) {
    UsbDevices::Device *d = p.usb.Find(This, "GetDeviceDescriptor");
    if (d == nullptr || Descriptor == nullptr) return EFI_INVALID_PARAMETER;
    *Descriptor = d->Params.Device;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI GetInterfaceDescriptorThunk(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *Descriptor) {
  return Serve("UsbIo.GetInterfaceDescriptor", "", [&](Platform &p) {
    UsbDevices::Device *d = p.usb.Find(This, "GetInterfaceDescriptor");
    if (d == nullptr || Descriptor == nullptr) return EFI_INVALID_PARAMETER;
    *Descriptor = d->Params.Interface;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI GetSupportedLanguagesThunk(EFI_USB_IO_PROTOCOL *This, UINT16 **LangIDTable, UINT16 *TableSize) {
  return Serve("UsbIo.GetSupportedLanguages", "", [&](Platform &p) {
    UsbDevices::Device *d = p.usb.Find(This, "GetSupportedLanguages");
    if (d == nullptr || LangIDTable == nullptr || TableSize == nullptr) return EFI_INVALID_PARAMETER;
    // The caller gets a pointer into the device's own vector, so it must not free the table, and
    // Languages must not change while the table is in use. The size is in bytes: one language
    // gives 2.
    std::vector<UINT16> &languages = d->Params.Languages;
    *LangIDTable = languages.empty() ? nullptr : languages.data();
    *TableSize = UINT16(languages.size() * sizeof(UINT16));
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI GetStringDescriptorThunk(EFI_USB_IO_PROTOCOL *This, UINT16 LangID, UINT8 StringID, CHAR16 **String) {
  // Both numbers are decimal in the call summary: string 3 in US English gives "1033 3".
  return Serve("UsbIo.GetStringDescriptor", std::to_string(LangID) + " " + std::to_string(StringID),
               [&](Platform &p) { return p.usb.GetStringDescriptor(This, LangID, StringID, String); });
}

// These nine members and the four that InstallDevice sets make up the protocol's functions, so
// none stays null and a call that is not simulated fails the test by name.
void FillWithStubs(EFI_USB_IO_PROTOCOL &usb) {
  HOSTFW_UNIMPLEMENTED(usb, UsbControlTransfer, "UsbIo.UsbControlTransfer");
  HOSTFW_UNIMPLEMENTED(usb, UsbBulkTransfer, "UsbIo.UsbBulkTransfer");
  HOSTFW_UNIMPLEMENTED(usb, UsbAsyncInterruptTransfer, "UsbIo.UsbAsyncInterruptTransfer");
  HOSTFW_UNIMPLEMENTED(usb, UsbSyncInterruptTransfer, "UsbIo.UsbSyncInterruptTransfer");
  HOSTFW_UNIMPLEMENTED(usb, UsbIsochronousTransfer, "UsbIo.UsbIsochronousTransfer");
  HOSTFW_UNIMPLEMENTED(usb, UsbAsyncIsochronousTransfer, "UsbIo.UsbAsyncIsochronousTransfer");
  HOSTFW_UNIMPLEMENTED(usb, UsbGetConfigDescriptor, "UsbIo.UsbGetConfigDescriptor");
  HOSTFW_UNIMPLEMENTED(usb, UsbGetEndpointDescriptor, "UsbIo.UsbGetEndpointDescriptor");
  HOSTFW_UNIMPLEMENTED(usb, UsbPortReset, "UsbIo.UsbPortReset");
}

}  // namespace

UsbDeviceSpec UsbStick(UINT16 vendor, UINT16 product, std::u16string serial, UINT8 interfaceNumber) {
  UsbDeviceSpec params;
  params.Device.Length = sizeof(EFI_USB_DEVICE_DESCRIPTOR);
  params.Device.DescriptorType = 1;
  params.Device.BcdUSB = 0x0210;
  params.Device.MaxPacketSize0 = 64;
  params.Device.IdVendor = vendor;
  params.Device.IdProduct = product;
  params.Device.NumConfigurations = 1;
  params.Interface.Length = sizeof(EFI_USB_INTERFACE_DESCRIPTOR);
  params.Interface.DescriptorType = 4;
  params.Interface.InterfaceNumber = interfaceNumber;
  params.Interface.NumEndpoints = 2;
  params.Interface.InterfaceClass = 0x08;     // mass storage
  params.Interface.InterfaceSubClass = 0x06;  // SCSI transparent command set
  params.Interface.InterfaceProtocol = 0x50;  // bulk-only transport
  // Without a serial, StrSerialNumber stays 0, which in USB means no string, and Strings has no
  // entry, so asking for string 3 returns EFI_NOT_FOUND.
  if (!serial.empty()) {
    params.Device.StrSerialNumber = kSerialStringIndex;
    params.Strings[{kLangEnglishUs, kSerialStringIndex}] = {std::move(serial)};
  }
  return params;
}

UsbDevices::UsbDevices(HandleDatabase &handles, PoolLedger &pool, Controllers &controllers, PciDevices &pci,
                       FileSystems &files)
    : handles_(handles), pool_(pool), controllers_(controllers), pci_(pci), files_(files) {}
UsbDevices::~UsbDevices() = default;

void UsbDevices::InstallDevice(EFI_HANDLE handle, UsbDeviceSpec params) {
  devices_.push_back(std::make_unique<Device>());
  Device &d = *devices_.back();
  d.Handle = handle;
  d.Params = std::move(params);
  FillWithStubs(d.Protocol);
  d.Protocol.UsbGetDeviceDescriptor = GetDeviceDescriptorThunk;
  d.Protocol.UsbGetInterfaceDescriptor = GetInterfaceDescriptorThunk;
  d.Protocol.UsbGetSupportedLanguages = GetSupportedLanguagesThunk;
  d.Protocol.UsbGetStringDescriptor = GetStringDescriptorThunk;
  handles_.Install(handle, EFI_USB_IO_PROTOCOL_GUID, &d.Protocol);
}

EFI_HANDLE UsbDevices::AddDevice(const std::vector<UINT8> &devicePath, UsbDeviceSpec params) {
  EFI_HANDLE handle = handles_.AddHandle(devicePath);
  InstallDevice(handle, std::move(params));
  return handle;
}

EFI_HANDLE UsbDevices::AddHostController(const std::vector<UINT8> &devicePath, PciClass pciClass) {
  EFI_HANDLE controller = pci_.AddFunction(devicePath, pciClass);
  // The callback holds this and the controller handle, so the object must outlive any connect that
  // can still reach it.
  controllers_.OnConnect(controller, [this, controller](const ConnectCall &) { return Enumerate(controller); });
  return controller;
}

void UsbDevices::Plug(EFI_HANDLE controller, UINT8 port, UsbDeviceSpec params, std::optional<VolumeSpec> volume) {
  // Nothing is created yet: a device plugged in after its controller was connected waits for the
  // next Enumerate.
  ports_.push_back({controller, port, std::move(params), std::move(volume)});
}

std::vector<EFI_HANDLE> UsbDevices::DevicesOn(EFI_HANDLE controller) const {
  std::vector<EFI_HANDLE> out;
  for (const Port &p : ports_)
    if (p.Controller == controller && p.Handle != nullptr) out.push_back(p.Handle);
  return out;
}

// The bus driver's start: every device plugged in gets its handle, once.
EFI_STATUS UsbDevices::Enumerate(EFI_HANDLE controller) {
  const auto *controllerPath =
      static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(handles_.Interface(controller, EFI_DEVICE_PATH_PROTOCOL_GUID));
  for (Port &p : ports_) {
    // A port that has a handle is done, so running again creates only the devices plugged in
    // since.
    if (p.Controller != controller || p.Handle != nullptr) continue;
    std::vector<UINT8> path = PathBytes(controllerPath);
    const std::vector<UINT8> node =
        Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {p.Number, p.Params.Interface.InterfaceNumber});
    // The last four bytes are the end-of-path node. The USB node goes in ahead of them, because
    // anything after that node would not be read as part of the path.
    path.insert(path.end() - 4, node.begin(), node.end());
    if (p.Volume) {
      // The volume's handle also takes the USB protocol, so file system and USB device share one
      // handle. Without a volume, AddDevice makes the handle. Params is copied, so the port keeps
      // its own.
      p.Handle = files_.AddVolume(path, *p.Volume);
      InstallDevice(p.Handle, p.Params);
    } else {
      p.Handle = AddDevice(path, p.Params);
    }
  }
  return EFI_SUCCESS;
}

UsbDevices::Device *UsbDevices::Find(EFI_USB_IO_PROTOCOL *This, const char *service) const {
  for (const auto &d : devices_)
    if (&d->Protocol == This) return d.get();
  ADD_FAILURE() << service << " on " << This << ", not a USB device of this platform";
  return nullptr;
}

EFI_STATUS UsbDevices::GetStringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 LangID, UINT8 StringID, CHAR16 **String) {
  Device *d = Find(This, "GetStringDescriptor");
  if (d == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  auto it = d->Params.Strings.find({LangID, StringID});
  if (it == d->Params.Strings.end()) return EFI_NOT_FOUND;
  const UsbString &s = it->second;
  // An unterminated string gets a block for just its text: "AB" takes 4 bytes instead of 6, with
  // nothing valid after the B.
  const size_t chars = s.Text.size() + (s.Terminated ? 1 : 0);
  auto *copy = static_cast<CHAR16 *>(pool_.AllocateForCaller(chars * sizeof(CHAR16)));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(copy, s.Text.data(), s.Text.size() * sizeof(CHAR16));
  if (s.Terminated) copy[s.Text.size()] = 0;
  *String = copy;
  return EFI_SUCCESS;
}

}  // namespace hostfw
