// Options that name a USB device by class or serial number: which devices
// match, connecting the host controllers, and the full paths offered in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devpath/boot_path_expansion.h"
#include "devpath/device_path.h"
#include "devpath/file_short_form.h"
#include "devpath/image_retrieval.h"
#include "devpath/usb_device_match.h"
#include "devpath/usb_short_form.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform_test.h"
#include "hostfw/usb_devices.h"

namespace {

using hostfw::AsPath;
using hostfw::Bytes;
using hostfw::Cat;
using hostfw::EndEntire;
using hostfw::FileNode;
using hostfw::Node;
using hostfw::Path;
using hostfw::PathBytes;
using hostfw::UsbDeviceSpec;
using hostfw::UsbStick;

// Bare nodes without an end node: Path closes a list with one, and expected paths built with Cat
// add EndEntire themselves.
const Bytes Acpi = hostfw::AcpiRootNode();
const Bytes Xhci = hostfw::PciNode(0, 0x14);
const Bytes Ehci = hostfw::PciNode(0, 0x1A);
const Bytes BootFile = FileNode(DEFAULT_BOOT_FILE);

constexpr UINT16 Vendor = 0x0781;
constexpr UINT16 Product = 0x5567;

// Device path fields are little-endian, so the low byte goes first: 0x0781 becomes 81 07.
Bytes Le16(UINT16 V) { return {UINT8(V), UINT8(V >> 8)}; }

// The payload is 7 bytes, two 16-bit ids and the class triple, so with the 4-byte node header the
// node is 11 bytes long.
Bytes UsbClassNode(UINT16 VendorId, UINT16 ProductId, UINT8 Class, UINT8 SubClass, UINT8 Protocol) {
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP,
              Cat({Le16(VendorId), Le16(ProductId), {Class, SubClass, Protocol}}));
}
// 0xFFFF in an id field and 0xFF in a class field accept any value, so this node matches whatever
// USB device has readable descriptors.
const Bytes AnyUsb = UsbClassNode(0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF);

// The fixed part is 6 bytes and the serial number follows as 16-bit characters: u"ABC" gives 6 + 6
// + 2 = 14 payload bytes. With Terminated false the last two are left out, and the node's length
// alone marks the end of the serial.
Bytes UsbWwidNode(UINT16 Interface, UINT16 VendorId, UINT16 ProductId, const std::u16string &Serial,
                  bool Terminated = true) {
  Bytes Payload = Cat({Le16(Interface), Le16(VendorId), Le16(ProductId)});
  for (char16_t C : Serial) {
    const Bytes Char = Le16(C);
    Payload.insert(Payload.end(), Char.begin(), Char.end());
  }
  if (Terminated) Payload.insert(Payload.end(), {0, 0});
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, Payload);
}

// Drops the 4-byte end node so that more nodes can be appended. P must be a closed path; a shorter
// buffer would put the end iterator before the beginning.
Bytes Nodes(const Bytes &P) { return Bytes(P.begin(), P.end() - 4); }
// The USB node's two bytes are the parent port and the interface number, and the interface is 0
// for all devices here. A matcher that takes its interface from the descriptor therefore has to
// find 0 there as well.
Bytes UsbPort(const Bytes &Pci, UINT8 Port) {
  return Path({Acpi, Pci, Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {Port, 0})});
}

// Works on a copy and changes the device descriptor alone. The interface descriptor keeps the
// stick's triple, which lets the hub cases prove that it is not consulted.
UsbDeviceSpec WithClass(UsbDeviceSpec Params, UINT8 Class, UINT8 SubClass, UINT8 Protocol) {
  Params.Device.DeviceClass = Class;
  Params.Device.DeviceSubClass = SubClass;
  Params.Device.DeviceProtocol = Protocol;
  return Params;
}

// Two styles of test share this fixture. The matcher tests install a device and ask
// UsbClassMatches or UsbWwidMatches about that one handle; the expansion tests go through
// FullPaths, which drives the whole search and compares the resulting bytes.
class UsbShortFormTest : public hostfw::PlatformTest {
 protected:
  void SetUp() override {
    platform.AttachDriver();
    // Assigned after AttachDriver, so nothing the attach does can overwrite it.
    DxeServices = &platform.dxe.Table;
  }

  EFI_USB_IO_PROTOCOL *UsbIoOf(EFI_HANDLE Device) {
    return static_cast<EFI_USB_IO_PROTOCOL *>(platform.handles.Interface(Device, EFI_USB_IO_PROTOCOL_GUID));
  }
  // Expected paths are built from what is really installed on a handle, not from a second guess at
  // how the platform names its children.
  Bytes PathOf(EFI_HANDLE Handle) { return PathBytes(DevPathOfHandle(Handle)); }

  // Every full path the iterator offers for Option, each freed as the image
  // search frees it.
  std::vector<Bytes> FullPaths(const Bytes &Option) {
    std::vector<Bytes> Out;
    EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
    // The bound turns an iterator that never ends into a failed comparison instead of a hang. Two
    // matching sticks take three rounds: one for each stick and one that answers null.
    for (int i = 0; i < 8; ++i) {
      EFI_DEVICE_PATH_PROTOCOL *Next = NextFullBootPath(AsPath(Option), Previous);
      // Previous is the iterator's sole record of where it stands, so it may be freed only after
      // the next path is known. The free comes before the null check, so the last path offered is
      // released too.
      if (Previous != nullptr) BootServices->FreePool(Previous);
      if (Next == nullptr) break;
      Out.push_back(PathBytes(Next));
      Previous = Next;
    }
    return Out;
  }
};

TEST_F(UsbShortFormTest, ClassNodeMatchesOnVendorProductAndClassTriple) {
  // A stick is a composite device: class 0, mass storage in its interface.
  const UsbDeviceSpec Stick = UsbStick(Vendor, Product, u"SN1");
  // A hub states its class in the device descriptor; the interface is not asked.
  const UsbDeviceSpec Hub = WithClass(UsbStick(0x05E3, 0x0608, u""), 0x09, 0x00, 0x01);
  // The ids and the class triple are separate conditions, and a node must pass both. Wildcards
  // fill the fields a row is not about, so a refusal can come just from the field it names.
  struct Case {
    const char *Name;
    UsbDeviceSpec Device;
    Bytes Node;
    bool Matches;
  } Cases[] = {
      {"all wildcards, composite device", Stick, AnyUsb, true},
      {"all wildcards, hub", Hub, AnyUsb, true},
      {"exact vendor and product", Stick, UsbClassNode(Vendor, Product, 0xFF, 0xFF, 0xFF), true},
      {"other vendor", Stick, UsbClassNode(0x0951, 0xFFFF, 0xFF, 0xFF, 0xFF), false},
      {"other product", Stick, UsbClassNode(0xFFFF, 0x1666, 0xFF, 0xFF, 0xFF), false},
      {"composite device matched on its interface", Stick, UsbClassNode(0xFFFF, 0xFFFF, 0x08, 0x06, 0x50), true},
      {"interface protocol differs", Stick, UsbClassNode(0xFFFF, 0xFFFF, 0x08, 0x06, 0x62), false},
      {"device class 0 is not what a composite device is matched on", Stick,
       UsbClassNode(0xFFFF, 0xFFFF, 0x00, 0xFF, 0xFF), false},
      {"hub class from the device descriptor", Hub, UsbClassNode(0xFFFF, 0xFFFF, 0x09, 0xFF, 0x01), true},
      {"hub's interface triple plays no part", Hub, UsbClassNode(0xFFFF, 0xFFFF, 0x08, 0x06, 0x50), false},
      {"a WWID node is not a class node", Stick, UsbWwidNode(0, Vendor, Product, u"SN1"), false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The device is new in each round though its path is the same. The matcher is given this
    // handle directly, so devices left by earlier rows play no part.
    EFI_HANDLE Device = platform.usb.AddDevice(UsbPort(Xhci, 1), C.Device);
    EXPECT_EQ(UsbClassMatches(UsbIoOf(Device), AsPath(Path({C.Node}))), C.Matches);
  }
}

TEST_F(UsbShortFormTest, ClassNodeTooShortForItsFieldsMatchesNothing) {
  // Ten bytes: the protocol byte would be the End node's type, 0x7F, which is
  // what this device's interface says.
  UsbDeviceSpec Params = UsbStick(Vendor, Product, u"");
  Params.Interface.InterfaceProtocol = 0x7F;
  EFI_HANDLE Device = platform.usb.AddDevice(UsbPort(Xhci, 1), Params);
  const Bytes Short = Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, {0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0x06});
  // Read one byte past its end, this node would be 08 06 7F and would match the device, so the
  // refusal can come from the length check alone.
  EXPECT_FALSE(UsbClassMatches(UsbIoOf(Device), AsPath(Path({Short}))));
  // The same values in a node of full length do match, which shows that the device itself is not
  // the reason for the refusal above.
  EXPECT_TRUE(UsbClassMatches(UsbIoOf(Device), AsPath(Path({UsbClassNode(0xFFFF, 0xFFFF, 0x08, 0x06, 0x7F)}))));
}

TEST_F(UsbShortFormTest, DescriptorThatCannotBeReadMatchesNothing) {
  EFI_HANDLE Device = platform.usb.AddDevice(UsbPort(Xhci, 1), UsbStick(Vendor, Product, u"SN1"));
  // Both nodes would accept this stick whatever its class or serial number says. Even so the
  // descriptors have to be read: a wildcard does not stand in for a device that fails to answer.
  const Bytes Class = Path({AnyUsb});
  const Bytes Wwid = Path({UsbWwidNode(0, Vendor, Product, u"")});
  for (const char *Service : {"UsbIo.GetDeviceDescriptor", "UsbIo.GetInterfaceDescriptor"}) {
    SCOPED_TRACE(Service);
    // A fault is used up by the call it hits, so it is armed again before the second matcher runs.
    // The stick has device class 0, which is why the class matcher gets as far as the interface
    // descriptor.
    platform.FailCall(Service, 1, EFI_DEVICE_ERROR);
    EXPECT_FALSE(UsbClassMatches(UsbIoOf(Device), AsPath(Class)));
    platform.FailCall(Service, 1, EFI_DEVICE_ERROR);
    EXPECT_FALSE(UsbWwidMatches(UsbIoOf(Device), AsPath(Wwid)));
  }
  platform.FailCall("UsbIo.GetSupportedLanguages", 1, EFI_DEVICE_ERROR);
  EXPECT_FALSE(UsbWwidMatches(UsbIoOf(Device), AsPath(Wwid)));
  // The language fault is spent, and the same node now matches the same device: a failed read is
  // not remembered against it.
  EXPECT_TRUE(UsbWwidMatches(UsbIoOf(Device), AsPath(Wwid)));
}

TEST_F(UsbShortFormTest, WwidNodeMatchesASerialNumberThatEndsWithItsOwn) {
  // String 0 is the language table: a device without a serial number string
  // must not be matched on what reading index 0 answers.
  UsbDeviceSpec NoSerial = UsbStick(Vendor, Product, u"");
  // Index 0 now answers with one character. An empty node serial accepts any string, so a matcher
  // that took index 0 for a serial number would wrongly report a match.
  NoSerial.Strings[{hostfw::kLangEnglishUs, 0}] = {std::u16string(1, char16_t(hostfw::kLangEnglishUs))};
  // The end of the device's serial is what counts: XYABC ends with ABC, while ABCD ends with BCD.
  // The interface number is compared as 16 bits; 0x100 cut to a byte would be 0 and would match.
  struct Case {
    const char *Name;
    std::u16string DeviceSerial;
    Bytes Node;
    bool Matches;
  } Cases[] = {
      {"suffix", u"XYABC", UsbWwidNode(0, Vendor, Product, u"ABC"), true},
      {"prefix only", u"ABCD", UsbWwidNode(0, Vendor, Product, u"ABC"), false},
      {"equal", u"ABC", UsbWwidNode(0, Vendor, Product, u"ABC"), true},
      {"device serial shorter", u"BC", UsbWwidNode(0, Vendor, Product, u"ABC"), false},
      {"node without its closing NUL", u"XYABC", UsbWwidNode(0, Vendor, Product, u"ABC", false), true},
      {"case counts", u"XYabc", UsbWwidNode(0, Vendor, Product, u"ABC"), false},
      {"empty node serial, any readable serial", u"Q", UsbWwidNode(0, Vendor, Product, u""), true},
      {"empty node serial without NUL", u"Q", UsbWwidNode(0, Vendor, Product, u"", false), true},
      {"other vendor", u"ABC", UsbWwidNode(0, 0x0951, Product, u"ABC"), false},
      {"other product", u"ABC", UsbWwidNode(0, Vendor, 0x1666, u"ABC"), false},
      {"other interface", u"ABC", UsbWwidNode(1, Vendor, Product, u"ABC"), false},
      {"interface number beyond a byte", u"ABC", UsbWwidNode(0x100, Vendor, Product, u"ABC"), false},
      {"a class node is not a WWID node", u"ABC", AnyUsb, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EFI_HANDLE Device = platform.usb.AddDevice(UsbPort(Xhci, 1), UsbStick(Vendor, Product, C.DeviceSerial));
    EXPECT_EQ(UsbWwidMatches(UsbIoOf(Device), AsPath(Path({C.Node}))), C.Matches);
  }
  // This device needs its own string table, so it cannot be a row above. The empty node serial
  // matched the device with serial Q there, so here the missing serial number is what refuses it.
  EFI_HANDLE Device = platform.usb.AddDevice(UsbPort(Xhci, 1), NoSerial);
  EXPECT_FALSE(UsbWwidMatches(UsbIoOf(Device), AsPath(Path({UsbWwidNode(0, Vendor, Product, u"")}))));
}

TEST_F(UsbShortFormTest, SerialNumberIsTriedInEveryLanguageInTableOrder) {
  UsbDeviceSpec Params = UsbStick(Vendor, Product, u"");
  Params.Device.StrSerialNumber = hostfw::kSerialStringIndex;
  // The one language that leads to a match stands last, so the test passes only if neither a
  // failed read nor a differing string ends the search.
  Params.Languages = {hostfw::kLangGerman, 0x0411, hostfw::kLangEnglishUs};
  // German has no such string; Japanese has another one.
  Params.Strings[{0x0411, hostfw::kSerialStringIndex}] = {u"OTHER"};
  Params.Strings[{hostfw::kLangEnglishUs, hostfw::kSerialStringIndex}] = {u"XYABC"};
  EFI_HANDLE Device = platform.usb.AddDevice(UsbPort(Xhci, 1), Params);
  EXPECT_TRUE(UsbWwidMatches(UsbIoOf(Device), AsPath(Path({UsbWwidNode(0, Vendor, Product, u"ABC")}))));
  // The arguments are the language in decimal and the string index: 0x0411 is 1041. The failed
  // German request is listed as well, which proves the table order from its first entry.
  EXPECT_EQ(platform.CallArgs("UsbIo.GetStringDescriptor"), (std::vector<std::string>{"1031 3", "1041 3", "1033 3"}));

  // With no language at all no string is asked for.
  Params.Languages.clear();
  // The strings are still there and StrSerialNumber still names one; just the language table is
  // empty. The empty node serial would accept any string that was read.
  EFI_HANDLE Mute = platform.usb.AddDevice(UsbPort(Xhci, 2), Params);
  EXPECT_FALSE(UsbWwidMatches(UsbIoOf(Mute), AsPath(Path({UsbWwidNode(0, Vendor, Product, u"")}))));
  // Still the three requests of the first device, so the second one added none.
  EXPECT_EQ(platform.CallCount("UsbIo.GetStringDescriptor"), 3u);
}

// A string descriptor holds at most 126 characters: a longer answer, or one
// with no terminator, is no serial number and is not read beyond that.
TEST_F(UsbShortFormTest, SerialStringsBeyondWhatADescriptorHoldsMatchNothing) {
  // The descriptor's length is one byte and counts a 2-byte header, so at most (255 - 2) / 2 = 126
  // characters fit. All three serials end in ABC, which leaves the length or the missing
  // terminator to decide: 123 + 3 is accepted, 124 + 3 is not.
  struct Case {
    const char *Name;
    hostfw::UsbString Serial;
    bool Matches;
  } Cases[] = {
      {"126 characters", {std::u16string(123, u'X') + u"ABC"}, true},
      {"127 characters", {std::u16string(124, u'X') + u"ABC"}, false},
      // 128 characters and no terminator fill the string's whole pool block.
      {"unterminated", {std::u16string(125, u'X') + u"ABC", false}, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    UsbDeviceSpec Params = UsbStick(Vendor, Product, u"");
    Params.Device.StrSerialNumber = hostfw::kSerialStringIndex;
    Params.Strings[{hostfw::kLangEnglishUs, hostfw::kSerialStringIndex}] = C.Serial;
    EFI_HANDLE Device = platform.usb.AddDevice(UsbPort(Xhci, 1), Params);
    EXPECT_EQ(UsbWwidMatches(UsbIoOf(Device), AsPath(Path({UsbWwidNode(0, Vendor, Product, u"ABC")}))), C.Matches);
  }
}

TEST_F(UsbShortFormTest, WwidNodeTooShortForItsFieldsMatchesNothing) {
  // Vendor, product and interface are all 0, so the zero bytes the short node does hold agree with
  // the device and cannot cause the refusal.
  EFI_HANDLE Device = platform.usb.AddDevice(UsbPort(Xhci, 1), UsbStick(0, 0, u"A"));
  // Five payload bytes where the three 16-bit fields need six: the product id is cut in half.
  const Bytes Short = Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, {0, 0, 0, 0, 0});
  EXPECT_FALSE(UsbWwidMatches(UsbIoOf(Device), AsPath(Path({Short}))));
  // The length is checked before the device is asked for anything.
  EXPECT_EQ(platform.CallCount("UsbIo.GetDeviceDescriptor"), 0u);
}

// The option starts with the USB node: the host controllers are connected
// toward it first, and each stick they bring up is offered in turn.
TEST_F(UsbShortFormTest, TwoSticksAreOfferedInTurn) {
  EFI_HANDLE Controller = platform.usb.AddHostController(Path({Acpi, Xhci}));
  EFI_HANDLE Companion = platform.usb.AddHostController(Path({Acpi, Ehci}), hostfw::kEhciController);
  // A PCI function that is not a USB controller, there to show that the class code selects what
  // gets connected.
  EFI_HANDLE Sata = platform.pci.AddFunction(Path({Acpi, hostfw::PciNode(0, 0x1F)}), hostfw::kAhciController);
  platform.usb.Plug(Controller, 1, UsbStick(Vendor, Product, u"ONE"), hostfw::VolumeSpec{});
  platform.usb.Plug(Controller, 2, UsbStick(0x0951, 0x1666, u"TWO"), hostfw::VolumeSpec{});
  const Bytes Option = Path({AnyUsb, BootFile});

  // This must come before DevicesOn: the sticks are merely plugged in so far, and it is the
  // connect during the search that brings them up.
  const std::vector<Bytes> Offered = FullPaths(Option);
  const std::vector<EFI_HANDLE> Sticks = platform.usb.DevicesOn(Controller);
  ASSERT_EQ(Sticks.size(), 2u);
  // The USB node of the option is replaced by the stick's own full path, and the rest of the
  // option, here the boot file, follows it unchanged.
  EXPECT_EQ(Offered, (std::vector<Bytes>{Cat({Nodes(PathOf(Sticks[0])), BootFile, EndEntire()}),
                                         Cat({Nodes(PathOf(Sticks[1])), BootFile, EndEntire()})}));

  // Every USB host controller, whatever its generation, and nothing else, is
  // connected toward the option, not recursively, once per call.
  std::vector<EFI_HANDLE> Connected;
  for (const hostfw::ConnectCall &Call : platform.controllers.Connects) {
    Connected.push_back(Call.Controller);
    EXPECT_EQ(Call.Remaining, Option);
    EXPECT_FALSE(Call.Recursive);
  }
  // FullPaths makes three calls, two that offer a stick and one that ends the search. Each
  // connects both controllers, which gives six entries. Companion has no stick, but that is not
  // known until it has been connected.
  EXPECT_EQ(Connected, (std::vector<EFI_HANDLE>{Controller, Companion, Controller, Companion, Controller, Companion}));
  EXPECT_EQ(std::count(Connected.begin(), Connected.end(), Sata), 0);
}

TEST_F(UsbShortFormTest, SerialNumberChoosesTheStick) {
  EFI_HANDLE Controller = platform.usb.AddHostController(Path({Acpi, Xhci}));
  // Both sticks have the same vendor and product, so the serial number alone separates them. ABCD
  // contains ABC but does not end with it, and the stick on port 2 is the one offered.
  platform.usb.Plug(Controller, 1, UsbStick(Vendor, Product, u"ABCD"), hostfw::VolumeSpec{});
  platform.usb.Plug(Controller, 2, UsbStick(Vendor, Product, u"XYABC"), hostfw::VolumeSpec{});
  const std::vector<Bytes> Offered = FullPaths(Path({UsbWwidNode(0, Vendor, Product, u"ABC"), BootFile}));
  ASSERT_EQ(platform.usb.DevicesOn(Controller).size(), 2u);
  EXPECT_EQ(Offered,
            std::vector<Bytes>{Cat({Nodes(PathOf(platform.usb.DevicesOn(Controller)[1])), BootFile, EndEntire()})});
}

// Behind a fixed prefix only devices under exactly those bytes count, and no
// host controller is connected for the option.
TEST_F(UsbShortFormTest, PrefixBeforeTheUsbNodeIsComparedByteForByte) {
  EFI_HANDLE Under = platform.files.AddVolume(UsbPort(Xhci, 1), {});
  // The USB protocol goes on the handle that already carries the volume, so device and file system
  // are one handle and share one path.
  platform.usb.InstallDevice(Under, UsbStick(Vendor, Product, u"A"));
  EFI_HANDLE Elsewhere = platform.files.AddVolume(UsbPort(Ehci, 1), {});
  platform.usb.InstallDevice(Elsewhere, UsbStick(Vendor, Product, u"B"));
  // A host controller that could be connected has to exist, or the empty connect list below would
  // prove nothing.
  platform.usb.AddHostController(Path({Acpi, Xhci}));

  // Both devices match the wildcard node. The one behind Ehci is left out because its path does
  // not begin with the Acpi and Xhci nodes.
  EXPECT_EQ(FullPaths(Path({Acpi, Xhci, AnyUsb, BootFile})),
            std::vector<Bytes>{Cat({Nodes(PathOf(Under)), BootFile, EndEntire()})});
  EXPECT_TRUE(platform.controllers.Connects.empty());
}

// A USB node closing the option names the whole stick: the default boot file
// on each of its volumes in turn, so a first volume without it does not end
// the search.
TEST_F(UsbShortFormTest, UsbNodeAloneOffersTheDefaultFileOnEveryVolumeOfTheStick) {
  // Here the USB protocol sits on the whole disk, while the file systems are its two partitions.
  // The search has to get from the matched device to the volumes whose paths lie beneath it.
  EFI_HANDLE Stick = platform.disks.AddGptDisk(UsbPort(Xhci, 1), {.Blocks = 4096, .Removable = true});
  platform.usb.InstallDevice(Stick, UsbStick(Vendor, Product, u"A"));
  EFI_HANDLE First = platform.disks.AddGptVolume(Stick);
  EFI_HANDLE Second = platform.disks.AddGptVolume(Stick);
  const std::vector<Bytes> Expected = {Cat({Nodes(PathOf(First)), BootFile, EndEntire()}),
                                       Cat({Nodes(PathOf(Second)), BootFile, EndEntire()})};
  // The same two paths are expected from either kind of node: the class node and the WWID node
  // differ in how the stick is matched, not in what is offered afterwards.
  for (const Bytes &UsbNode : {AnyUsb, UsbWwidNode(0, Vendor, Product, u"A")}) {
    SCOPED_TRACE(UsbNode[1] == MSG_USB_CLASS_DP ? "USB Class" : "USB WWID");
    EXPECT_EQ(FullPaths(Path({UsbNode})), Expected);
  }
}

// A search over two sticks of four volumes each, none holding the boot file:
// every volume is tried once, and the host controller and each stick are
// connected once for the whole search, not again for every volume.
TEST_F(UsbShortFormTest, ASearchConnectsEachDeviceOnce) {
  EFI_HANDLE Controller = platform.usb.AddHostController(Path({Acpi, Xhci}));
  std::vector<EFI_HANDLE> Sticks;
  for (UINT8 Port : {1, 2}) {
    EFI_HANDLE Stick = platform.disks.AddGptDisk(UsbPort(Xhci, Port), {.Blocks = 8192, .Removable = true});
    platform.usb.InstallDevice(Stick, UsbStick(Vendor, Product, Port == 1 ? u"A" : u"B"));
    for (int Volume = 0; Volume < 4; ++Volume) platform.disks.AddGptVolume(Stick);
    Sticks.push_back(Stick);
  }
  EFI_DEVICE_PATH_PROTOCOL *FullPath = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(FindBootImage(AsPath(Path({AnyUsb})), &FullPath, &Size).Data, nullptr);

  std::vector<EFI_HANDLE> Connected;
  for (const hostfw::ConnectCall &Call : platform.controllers.Connects) Connected.push_back(Call.Controller);
  EXPECT_EQ(Connected, (std::vector<EFI_HANDLE>{Controller, Sticks[0], Sticks[1]}));
  // The first block of each stick read once, each volume tried once.
  EXPECT_EQ(platform.CallCount("BlockIo.ReadBlocks"), 2u);
  const std::vector<std::string> Opened = platform.CallArgs("File.Open");
  EXPECT_EQ(std::count(Opened.begin(), Opened.end(), "\\EFI\\BOOT\\BOOTX64.EFI"), 8);
}

// More devices than one search keeps count of: the ones it cannot remember
// are connected again rather than never, so a stick past the count still
// brings up its volumes.
TEST_F(UsbShortFormTest, ASearchPastTheDevicesItRemembersStillConnectsEveryOne) {
  EFI_HANDLE Controller = platform.usb.AddHostController(Path({Acpi, Xhci}));
  std::vector<EFI_HANDLE> Sticks;
  for (UINT8 Port = 1; Port <= 24; ++Port) {
    EFI_HANDLE Stick = platform.disks.AddGptDisk(UsbPort(Xhci, Port), {.Blocks = 4096, .Removable = true});
    platform.usb.InstallDevice(Stick, UsbStick(Vendor, Product, std::u16string(1, char16_t(u'A' + Port))));
    platform.disks.AddGptVolume(Stick);
    Sticks.push_back(Stick);
  }
  EFI_DEVICE_PATH_PROTOCOL *FullPath = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(FindBootImage(AsPath(Path({AnyUsb})), &FullPath, &Size).Data, nullptr);

  auto Connects = [&](EFI_HANDLE Device) {
    return std::count_if(platform.controllers.Connects.begin(), platform.controllers.Connects.end(),
                         [Device](const hostfw::ConnectCall &Call) { return Call.Controller == Device; });
  };
  EXPECT_EQ(Connects(Controller), 1);
  // The controller and the first fifteen sticks fill what a search keeps.
  for (size_t i = 0; i < Sticks.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < 15)
      EXPECT_EQ(Connects(Sticks[i]), 1);
    else
      EXPECT_GE(Connects(Sticks[i]), 1);
  }
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

// A second USB device handle under the very path of a stick (a plain
// InstallProtocolInterface allows it) names the stick's volumes again: the
// search offers each once, and does not expand the twin at all, so it costs
// no more device-path lookups than the stick alone.
TEST_F(UsbShortFormTest, ADeviceUnderAnEarlierOnesPathIsNotExpandedAgain) {
  EFI_HANDLE Stick = platform.disks.AddGptDisk(UsbPort(Xhci, 1), {.Blocks = 4096, .Removable = true});
  platform.usb.InstallDevice(Stick, UsbStick(Vendor, Product, u"A"));
  const std::vector<Bytes> Expected = {Cat({Nodes(PathOf(platform.disks.AddGptVolume(Stick))), BootFile, EndEntire()}),
                                       Cat({Nodes(PathOf(platform.disks.AddGptVolume(Stick))), BootFile, EndEntire()})};
  auto Search = [&] {
    const size_t Lookups = platform.CallCount("LocateDevicePath");
    EXPECT_EQ(FullPaths(Path({AnyUsb})), Expected);
    return platform.CallCount("LocateDevicePath") - Lookups;
  };
  const size_t Alone = Search();

  EFI_HANDLE Twin = platform.usb.AddDevice(PathOf(Stick), UsbStick(Vendor, Product, u"A"));
  ASSERT_EQ(PathOf(Twin), PathOf(Stick));
  EXPECT_EQ(Search(), Alone);
  EXPECT_EQ(platform.OutstandingAllocations(), 0u);
}

TEST_F(UsbShortFormTest, NoMatchingDeviceOrAForeignNodeOffersNothing) {
  EFI_HANDLE Stick = platform.files.AddVolume(UsbPort(Xhci, 1), {});
  platform.usb.InstallDevice(Stick, UsbStick(Vendor, Product, u"A"));
  // The one device present has vendor 0x0781, so this node finds nothing and the search ends at
  // once with null.
  const Bytes Option = Path({UsbClassNode(0x0951, 0xFFFF, 0xFF, 0xFF, 0xFF), BootFile});
  EXPECT_TRUE(FullPaths(Option).empty());
  // The third argument must point into the option. AnyUsb would match the installed stick, so null
  // here comes from the node lying outside the option, not from a failed match.
  EXPECT_EQ(ExpandUsbShortForm(AsPath(Option), nullptr, AsPath(Path({AnyUsb}))), nullptr)
      << "a node that is not in the option is not taken";
}

TEST_F(UsbShortFormTest, HostControllerConnectReportsWhetherOneWasConnected) {
  const Bytes Class = Path({AnyUsb, BootFile});
  EXPECT_EQ(ConnectUsbHostControllers(nullptr), EFI_INVALID_PARAMETER);
  // An option without a USB node gives the controllers nothing to be connected toward; it is an
  // argument error, unlike the valid option below that merely finds no controller.
  EXPECT_EQ(ConnectUsbHostControllers(AsPath(Path({BootFile}))), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConnectUsbHostControllers(AsPath(Class)), EFI_NOT_FOUND) << "no PCI function at all";

  platform.pci.AddFunction(Path({Acpi, hostfw::PciNode(0, 2)}), hostfw::kDisplayController);
  // FireWire and USB controllers share the PCI base class for serial buses and differ in the
  // subclass, so a check of the base class alone would connect this one.
  platform.pci.AddFunction(Path({Acpi, hostfw::PciNode(0, 3)}), hostfw::kFireWireController);
  // The last argument is the status that connecting this controller returns. It is found and
  // tried, yet does not count as connected.
  EFI_HANDLE Broken = platform.pci.AddFunction(Path({Acpi, Xhci}), hostfw::kXhciController, EFI_DEVICE_ERROR);
  EXPECT_EQ(ConnectUsbHostControllers(AsPath(Class)), EFI_NOT_FOUND) << "the one USB controller fails to start";
  // One attempt in all: the earlier call had no function to try, and the display and FireWire
  // functions were passed over.
  ASSERT_EQ(platform.controllers.Connects.size(), 1u);
  EXPECT_EQ(platform.controllers.Connects[0].Controller, Broken);

  EFI_HANDLE Working = platform.usb.AddHostController(Path({Acpi, Ehci}), hostfw::kEhciController);
  // Broken fails again in this call, but one controller that starts is enough for success.
  EXPECT_EQ(ConnectUsbHostControllers(AsPath(Class)), EFI_SUCCESS);
  // One whose class code cannot be read is left alone.
  platform.FailCall("PciIo.Pci.Read", 4, EFI_DEVICE_ERROR);
  // There are four PCI functions, and the fourth class read belongs to Working. With that one
  // skipped, Broken is the only controller tried, so the result falls back to not found.
  EXPECT_EQ(ConnectUsbHostControllers(AsPath(Class)), EFI_NOT_FOUND);
  EXPECT_EQ(platform.controllers.Connects.back().Controller, Broken);
  EXPECT_NE(Working, nullptr);
}

TEST_F(UsbShortFormTest, ExhaustedPoolLeavesNothingBehind) {
  EFI_HANDLE Controller = platform.usb.AddHostController(Path({Acpi, Xhci}));
  platform.usb.Plug(Controller, 1, UsbStick(Vendor, Product, u"XYABC"), hostfw::VolumeSpec{});
  platform.usb.Plug(Controller, 2, UsbStick(Vendor, Product, u"ZZABC"), hostfw::VolumeSpec{});
  const Bytes Option = Path({UsbWwidNode(0, Vendor, Product, u"ABC"), BootFile});
  // This first search runs without faults and brings both sticks up, so their handles exist before
  // allocations start to fail.
  ASSERT_EQ(FullPaths(Option).size(), 2u);
  const Bytes First = Cat({Nodes(PathOf(platform.usb.DevicesOn(Controller)[0])), BootFile, EndEntire()});
  // Each round fails one allocation later than the round before, until a round finishes without
  // reaching its fault. By then each allocation the search makes has failed once.
  for (UINTN Nth = 1;; ++Nth) {
    SCOPED_TRACE(Nth);
    platform.FailAllocation(Nth);
    // The second stick, after the first.
    EFI_DEVICE_PATH_PROTOCOL *Full = NextFullBootPath(AsPath(Option), AsPath(First));
    // A round that met the fault may return a path or null; either is accepted as long as nothing
    // stays allocated.
    const bool Hit = platform.pool.FailureHit();
    if (Full != nullptr) BootServices->FreePool(Full);
    EXPECT_EQ(platform.OutstandingAllocations(), 0u);
    if (!Hit) {
      // With no allocation failing, the call that was given the first stick's path must go on to
      // the second.
      EXPECT_NE(Full, nullptr);
      break;
    }
  }
}

}  // namespace
