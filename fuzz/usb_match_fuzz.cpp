// What a USB device says about itself (device and interface descriptors, its
// language table and serial number strings) against the USB Class and USB
// WWID nodes of an option: matched exactly as the descriptors and the node
// say, reading neither past the node nor past any string handed back.
#include <cstring>
#include <vector>

#include "devpath/usb_device_match.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "hostfw/path_builder.h"

namespace {

using hostfw::Bytes;

// A string descriptor holds at most 126 characters.
constexpr size_t USB_STRING_MAX = 126;

UINT16 Le16(const Bytes &B, size_t At) { return UINT16(B[At] | B[At + 1] << 8); }

bool ClassExpected(const Bytes &Node, const hostfw::UsbDeviceSpec &Params) {
  if (Node.size() < 11) return false;
  const UINT16 Vendor = Le16(Node, 4);
  const UINT16 Product = Le16(Node, 6);
  if ((Vendor != 0xFFFF && Vendor != Params.Device.IdVendor) || (Product != 0xFFFF && Product != Params.Device.IdProduct))
    return false;
  const bool Composite = Params.Device.DeviceClass == 0;
  const UINT8 Triple[3] = {Composite ? Params.Interface.InterfaceClass : Params.Device.DeviceClass,
                           Composite ? Params.Interface.InterfaceSubClass : Params.Device.DeviceSubClass,
                           Composite ? Params.Interface.InterfaceProtocol : Params.Device.DeviceProtocol};
  for (int i = 0; i < 3; ++i)
    if (Node[8 + i] != 0xFF && Node[8 + i] != Triple[i]) return false;
  return true;
}

bool WwidExpected(const Bytes &Node, const hostfw::UsbDeviceSpec &Params) {
  if (Node.size() < 10 || Le16(Node, 6) != Params.Device.IdVendor || Le16(Node, 8) != Params.Device.IdProduct ||
      Le16(Node, 4) != Params.Interface.InterfaceNumber || Params.Device.StrSerialNumber == 0)
    return false;
  std::u16string Serial;
  for (size_t At = 10; At + 1 < Node.size(); At += 2) Serial.push_back(char16_t(Le16(Node, At)));
  if (!Serial.empty() && Serial.back() == 0) Serial.pop_back();
  for (UINT16 Language : Params.Languages) {
    auto It = Params.Strings.find({Language, Params.Device.StrSerialNumber});
    if (It == Params.Strings.end()) continue;
    const std::u16string Text = It->second.Text.substr(0, It->second.Text.find(u'\0'));
    if (Text.size() <= USB_STRING_MAX && Text.size() >= Serial.size() &&
        Text.compare(Text.size() - Serial.size(), Serial.size(), Serial) == 0)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const bool Wwid = In.Bool();
  hostfw::UsbDeviceSpec Params;
  const Bytes Device = In.Bytes(sizeof Params.Device);
  const Bytes Interface = In.Bytes(sizeof Params.Interface);
  if (!Device.empty()) std::memcpy(&Params.Device, Device.data(), Device.size());
  if (!Interface.empty()) std::memcpy(&Params.Interface, Interface.data(), Interface.size());
  // The node as an option path holds it: its Length covers exactly its bytes.
  Bytes Payload = In.Chunk();
  if (Payload.size() > 0xFFFF - 4) Payload.resize(0xFFFF - 4);
  const Bytes Node = hostfw::Node(MESSAGING_DEVICE_PATH, Wwid ? MSG_USB_WWID_DP : MSG_USB_CLASS_DP, Payload);
  const Bytes Languages = In.Chunk();
  Params.Languages.clear();
  for (size_t At = 0; At + 1 < Languages.size(); At += 2) Params.Languages.push_back(Le16(Languages, At));
  // The serial string in each language. The bus driver terminates what it
  // reads; only an answer longer than any descriptor may come without one.
  for (UINT16 Language : Params.Languages) {
    if (In.Empty()) break;
    hostfw::UsbString Text{In.Text16(), true};
    if (Text.Text.size() > USB_STRING_MAX + 1) Text.Terminated = In.Bool();
    Params.Strings[{Language, Params.Device.StrSerialNumber}] = Text;
  }

  fuzz::FuzzPlatform Fuzz;
  EFI_HANDLE Handle = Fuzz.platform.usb.AddDevice(hostfw::Path({hostfw::PciNode(0, 0x14)}), Params);
  auto *UsbIo = static_cast<EFI_USB_IO_PROTOCOL *>(Fuzz.platform.handles.Interface(Handle, EFI_USB_IO_PROTOCOL_GUID));
  const auto *NodePath = hostfw::AsPath(Node);
  const BOOLEAN Class = UsbClassMatches(UsbIo, NodePath);
  const BOOLEAN Serial = UsbWwidMatches(UsbIo, NodePath);
  fuzz::Require((Class != FALSE) == (!Wwid && ClassExpected(Node, Params)), "class match as the descriptors say");
  fuzz::Require((Serial != FALSE) == (Wwid && WwidExpected(Node, Params)), "serial match as the strings say");
  return 0;
}
