// PCI functions: each is a handle with its device path and an
// EFI_PCI_IO_PROTOCOL over a 256-byte configuration space that holds the
// function's class code at offset 9. Pci.Read records "PciIo.Pci.Read" (args:
// "offset count") and can be made to fail; ConnectController on a function
// answers the status it was added with.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <vector>

#include "uefi/protocols/pci_io.h"

namespace hostfw {

class HandleDatabase;
class Controllers;

struct PciClass {
  UINT8 Base;
  UINT8 Sub;
  UINT8 Interface;
};
constexpr PciClass kXhciController{0x0C, 0x03, 0x30};
constexpr PciClass kEhciController{0x0C, 0x03, 0x20};
constexpr PciClass kAhciController{0x01, 0x06, 0x01};
constexpr PciClass kDisplayController{0x03, 0x00, 0x00};
// Serial bus, but FireWire rather than USB.
constexpr PciClass kFireWireController{0x0C, 0x00, 0x10};

class PciDevices {
 public:
  PciDevices(HandleDatabase &handles, Controllers &controllers);
  ~PciDevices();
  PciDevices(const PciDevices &) = delete;
  PciDevices &operator=(const PciDevices &) = delete;

  EFI_HANDLE AddFunction(const std::vector<UINT8> &devicePath, PciClass pciClass,
                         EFI_STATUS connectResult = EFI_SUCCESS);
  std::array<UINT8, 256> &Config(EFI_HANDLE function);

  struct Function;
  EFI_STATUS ConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                        VOID *Buffer);

 private:
  HandleDatabase &handles_;
  Controllers &controllers_;
  std::deque<std::unique_ptr<Function>> functions_;
};

}  // namespace hostfw
