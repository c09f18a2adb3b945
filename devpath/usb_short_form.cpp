#include "devpath/usb_short_form.h"

#include "core/debug_log.h"
#include "core/memory.h"
#include "core/pool.h"
#include "core/services.h"
#include "devpath/boot_path_expansion.h"
#include "devpath/device_path.h"
#include "devpath/expansion_support.h"
#include "devpath/usb_device_match.h"
#include "uefi/protocols/pci_io.h"
#include "uefi/protocols/usb_io.h"

namespace {

// Class code bytes as read from configuration offset 9.
constexpr UINTN CLASS_CODE_SUBCLASS = 1;
constexpr UINTN CLASS_CODE_BASE_CLASS = 2;

BOOLEAN IsUsbShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevPathIsNodeKind(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
         DevPathIsNodeKind(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
}

// The bytes of Path before Node, when Node is one of Path's nodes.
BOOLEAN NodeOffset(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN *Offset) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Walk = Path; !DevPathIsEndEntire(Walk); Walk = DevPathNextNode(Walk)) {
    if (Walk == Node) {
      *Offset = UINTN(reinterpret_cast<const UINT8 *>(Node) - reinterpret_cast<const UINT8 *>(Path));
      return TRUE;
    }
  }
  return FALSE;
}

// Whether the USB device on Handle stands where the option's prefix says
// and is the device its USB node describes.
BOOLEAN IsCandidateDevice(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *OptionPath, UINTN PrefixLength,
                          const EFI_DEVICE_PATH_PROTOCOL *UsbNode) {
  EFI_USB_IO_PROTOCOL *UsbIo = HandleInterface<EFI_USB_IO_PROTOCOL>(Handle, EFI_USB_IO_PROTOCOL_GUID);
  if (UsbIo == nullptr) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath = DevPathOfHandle(Handle);
  if (DevicePath == nullptr) return FALSE;
  // The prefix is compared as bytes, and only over a device path that has
  // that many bytes before its end.
  if (PrefixLength != 0 && (DevPathSize(DevicePath) < PrefixLength + END_NODE_LENGTH ||
                            MemCompare(DevicePath, OptionPath, PrefixLength) != 0))
    return FALSE;
  return UsbClassMatches(UsbIo, UsbNode) || UsbWwidMatches(UsbIo, UsbNode);
}

// A device whose path an earlier one of Devices carries too: its full paths
// would be that device's again.
BOOLEAN SharesEarlierPath(const EFI_HANDLE *Devices, UINTN Index, const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  for (UINTN j = 0; j < Index; ++j)
    if (FullPathsEqual(DevPathOfHandle(Devices[j]), DevicePath)) return TRUE;
  return FALSE;
}

BOOLEAN IsUsbHostController(EFI_HANDLE Handle) {
  EFI_PCI_IO_PROTOCOL *PciIo = HandleInterface<EFI_PCI_IO_PROTOCOL>(Handle, EFI_PCI_IO_PROTOCOL_GUID);
  if (PciIo == nullptr) return FALSE;
  // Programming interface, sub-class, base class. Any USB generation will do.
  UINT8 ClassCode[3];
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET, sizeof ClassCode, ClassCode)))
    return FALSE;
  return ClassCode[CLASS_CODE_BASE_CLASS] == PCI_CLASS_SERIAL && ClassCode[CLASS_CODE_SUBCLASS] == PCI_CLASS_SERIAL_USB;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *ExpandUsbShortForm(const EFI_DEVICE_PATH_PROTOCOL *OptionPath,
                                             const EFI_DEVICE_PATH_PROTOCOL *Previous,
                                             const EFI_DEVICE_PATH_PROTOCOL *UsbNode) {
  UINTN PrefixLength = 0;
  if (DevPathSize(OptionPath) == 0 || !NodeOffset(OptionPath, UsbNode, &PrefixLength) || !IsUsbShortFormNode(UsbNode))
    return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Rest = DevPathNextNode(UsbNode);

  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  if (EFI_ERROR(
          BootServices->LocateHandleBuffer(ByProtocol, &EFI_USB_IO_PROTOCOL_GUID, nullptr, &Count, Handles.OutPtr())) ||
      !Handles)
    return nullptr;
  // The matching devices are chosen before any is expanded, so what an
  // expansion connects does not change which devices are offered.
  UINTN Matching = 0;
  for (UINTN i = 0; i < Count; ++i)
    if (IsCandidateDevice(Handles.Get()[i], OptionPath, PrefixLength, UsbNode))
      Handles.Get()[Matching++] = Handles.Get()[i];
  RL_LOG("expansion: ", Matching, " of ", Count, " USB devices match the short form");

  RESUME_CURSOR Cursor(Previous);
  for (UINTN i = 0; i < Matching; ++i) {
    // A device that went away while an earlier one was expanded offers nothing.
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath = DevPathOfHandle(Handles.Get()[i]);
    if (DevicePath == nullptr || SharesEarlierPath(Handles.Get(), i, DevicePath)) continue;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Candidate(DevPathConcat(DevicePath, Rest));
    if (!Candidate) continue;
    // A call back into the iterator above: the device's path with the rest of
    // the option can be of any kind again (a whole device, a file on one of
    // its volumes), and only the iterator knows them all. Every full path of
    // the device is offered, in its own order: a stick whose first volume
    // lacks the boot file may hold it on the next one.
    EFI_DEVICE_PATH_PROTOCOL *Full = NextFullBootPath(Candidate.Get(), nullptr);
    while (Full != nullptr) {
      if (Cursor.Takes(Full)) return Full;
      EFI_DEVICE_PATH_PROTOCOL *Next = NextFullBootPath(Candidate.Get(), Full);
      Cursor.Pass(Full);
      Full = Next;
    }
  }
  return nullptr;
}

EFI_STATUS ConnectUsbHostControllers(const EFI_DEVICE_PATH_PROTOCOL *UsbNode) {
  // The node and what follows it go to the host controller drivers as their
  // remaining path, so it must be a whole path.
  if (UsbNode == nullptr || !IsUsbShortFormNode(UsbNode) || DevPathSize(UsbNode) == 0) return EFI_INVALID_PARAMETER;
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  if (EFI_ERROR(
          BootServices->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &Count, Handles.OutPtr())) ||
      !Handles)
    return EFI_NOT_FOUND;
  BOOLEAN Connected = FALSE;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(UsbNode);
  for (UINTN i = 0; i < Count; ++i) {
    if (!IsUsbHostController(Handles.Get()[i])) continue;
    // Each candidate of a search asks again; the devices a controller
    // brought up the first time are still there.
    if (!IMAGE_SEARCH_SCOPE::FirstConnect(Handles.Get()[i]) ||
        !EFI_ERROR(BootServices->ConnectController(Handles.Get()[i], nullptr, Remaining, FALSE)))
      Connected = TRUE;
  }
  return Connected ? EFI_SUCCESS : EFI_NOT_FOUND;
}
