#include "devpath/usb_device_match.h"

#include "core/memory.h"
#include "core/pool.h"
#include "devpath/device_path.h"

namespace {

// USB Class node: VendorId, ProductId, then DeviceClass, DeviceSubClass and
// DeviceProtocol.
constexpr UINTN USB_CLASS_VENDOR_OFFSET = 4;
constexpr UINTN USB_CLASS_PRODUCT_OFFSET = 6;
constexpr UINTN USB_CLASS_TRIPLE_OFFSET = 8;
constexpr UINTN USB_CLASS_NODE_LENGTH = 11;
// USB WWID node: InterfaceNumber, VendorId, ProductId, then the serial number
// to the end of the node.
constexpr UINTN USB_WWID_INTERFACE_OFFSET = 4;
constexpr UINTN USB_WWID_VENDOR_OFFSET = 6;
constexpr UINTN USB_WWID_PRODUCT_OFFSET = 8;
constexpr UINTN USB_WWID_SERIAL_OFFSET = 10;

constexpr UINT16 ANY_ID = 0xFFFF;
constexpr UINT8 ANY_CLASS = 0xFF;

// A string descriptor's length is one byte, two of which are its header, so
// no USB string holds more characters than this. A longer answer did not come
// from a descriptor, and an unterminated one is not read beyond it.
constexpr UINTN USB_STRING_MAX_LENGTH = (255 - 2) / 2;

const UINT8 *NodeBytes(const EFI_DEVICE_PATH_PROTOCOL *Node) { return reinterpret_cast<const UINT8 *>(Node); }

BOOLEAN IdFits(UINT16 Wanted, UINT16 Actual) { return Wanted == ANY_ID || Wanted == Actual; }
BOOLEAN ClassFits(UINT8 Wanted, UINT8 Actual) { return Wanted == ANY_CLASS || Wanted == Actual; }

// The number of characters before the terminator, or more than
// USB_STRING_MAX_LENGTH when there is none within that many.
UINTN UsbStringLength(const CHAR16 *String) {
  UINTN Length = 0;
  while (Length <= USB_STRING_MAX_LENGTH && String[Length] != 0) ++Length;
  return Length;
}

// Whether String (Length characters) ends with the Count unaligned
// little-endian characters at Suffix.
BOOLEAN EndsWith(const CHAR16 *String, UINTN Length, const UINT8 *Suffix, UINTN Count) {
  if (Length < Count) return FALSE;
  const CHAR16 *Tail = String + (Length - Count);
  for (UINTN i = 0; i < Count; ++i)
    if (UINT16(Tail[i]) != ReadLe16(Suffix + 2 * i)) return FALSE;
  return TRUE;
}

// Whether the serial number string StringId ends with the Count characters
// at Serial in one of the device's languages.
BOOLEAN SerialEndsWith(EFI_USB_IO_PROTOCOL *UsbIo, UINT8 StringId, const UINT8 *Serial, UINTN Count) {
  UINT16 *Languages = nullptr;
  UINT16 TableSize = 0;
  if (EFI_ERROR(UsbIo->UsbGetSupportedLanguages(UsbIo, &Languages, &TableSize)) || Languages == nullptr ||
      TableSize < sizeof(UINT16))
    return FALSE;
  for (UINTN i = 0; i < TableSize / sizeof(UINT16); ++i) {
    CHAR16 *String = nullptr;
    if (EFI_ERROR(UsbIo->UsbGetStringDescriptor(UsbIo, Languages[i], StringId, &String)) || String == nullptr) continue;
    PoolPtr<CHAR16> Owned(String);
    const UINTN Length = UsbStringLength(String);
    if (Length <= USB_STRING_MAX_LENGTH && EndsWith(String, Length, Serial, Count)) return TRUE;
  }
  return FALSE;
}

}  // namespace

BOOLEAN UsbClassMatches(EFI_USB_IO_PROTOCOL *UsbIo, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (UsbIo == nullptr || Node == nullptr || !DevPathIsNodeKind(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP))
    return FALSE;
  // A node too short for its fields describes no device.
  if (DevPathNodeLength(Node) < USB_CLASS_NODE_LENGTH) return FALSE;
  const UINT8 *Fields = NodeBytes(Node);

  EFI_USB_DEVICE_DESCRIPTOR Device{};
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device))) return FALSE;
  if (!IdFits(ReadLe16(Fields + USB_CLASS_VENDOR_OFFSET), Device.IdVendor) ||
      !IdFits(ReadLe16(Fields + USB_CLASS_PRODUCT_OFFSET), Device.IdProduct))
    return FALSE;

  UINT8 Triple[3] = {Device.DeviceClass, Device.DeviceSubClass, Device.DeviceProtocol};
  // Class 0: each interface says what it is, this handle's interface included.
  if (Device.DeviceClass == 0) {
    EFI_USB_INTERFACE_DESCRIPTOR Interface{};
    if (EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface))) return FALSE;
    Triple[0] = Interface.InterfaceClass;
    Triple[1] = Interface.InterfaceSubClass;
    Triple[2] = Interface.InterfaceProtocol;
  }
  for (UINTN i = 0; i < 3; ++i)
    if (!ClassFits(Fields[USB_CLASS_TRIPLE_OFFSET + i], Triple[i])) return FALSE;
  return TRUE;
}

BOOLEAN UsbWwidMatches(EFI_USB_IO_PROTOCOL *UsbIo, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (UsbIo == nullptr || Node == nullptr || !DevPathIsNodeKind(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP))
    return FALSE;
  const UINTN Length = DevPathNodeLength(Node);
  if (Length < USB_WWID_SERIAL_OFFSET) return FALSE;
  const UINT8 *Fields = NodeBytes(Node);

  EFI_USB_DEVICE_DESCRIPTOR Device{};
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device)) ||
      Device.IdVendor != ReadLe16(Fields + USB_WWID_VENDOR_OFFSET) ||
      Device.IdProduct != ReadLe16(Fields + USB_WWID_PRODUCT_OFFSET))
    return FALSE;
  EFI_USB_INTERFACE_DESCRIPTOR Interface{};
  if (EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface)) ||
      UINT16(Interface.InterfaceNumber) != ReadLe16(Fields + USB_WWID_INTERFACE_OFFSET))
    return FALSE;
  if (Device.StrSerialNumber == 0) return FALSE;

  // The node's serial number fills it to its end; a closing NUL is no part of it.
  const UINT8 *Serial = Fields + USB_WWID_SERIAL_OFFSET;
  UINTN Count = (Length - USB_WWID_SERIAL_OFFSET) / sizeof(CHAR16);
  if (Count > 0 && ReadLe16(Serial + 2 * (Count - 1)) == 0) --Count;
  return SerialEndsWith(UsbIo, Device.StrSerialNumber, Serial, Count);
}
