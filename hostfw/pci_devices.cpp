/*
 * Backs simulated PCI functions with real bytes, so driver code can scan for controllers by class
 * code. Adding a function creates its handle, seeds the class code, installs a protocol instance
 * on the handle and arranges the answer to a later connect. A driver's configuration read enters
 * through a thunk, passes the call log and failure injection in Serve, and ends in ConfigRead on
 * the current platform, which finds the function by its protocol pointer. Config hands tests the
 * same bytes, so an edit there shows in the next read.
 */
#include "hostfw/pci_devices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostfw/controllers.h"
#include "hostfw/handles.h"
#include "hostfw/platform.h"
#include "hostfw/stubs.h"

namespace hostfw {

// The address of Protocol identifies the function in ConfigRead and is what the handle database is
// given, so a Function must stay put once added; the container holds it through a unique_ptr for
// that.
struct PciDevices::Function {
  EFI_PCI_IO_PROTOCOL Protocol{};
  EFI_HANDLE Handle = nullptr;
  std::array<UINT8, 256> ConfigSpace{};
};

namespace {

// The summary leaves out the width: reading three bytes at offset 9 is logged as "9 3", which is
// also the text an armed failure has to match.
EFI_STATUS EFIAPI PciReadThunk(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                               VOID *Buffer) {
  return Serve("PciIo.Pci.Read", std::to_string(Offset) + " " + std::to_string(Count),
               [&](Platform &p) { return p.pci.ConfigRead(This, Width, Offset, Count, Buffer); });
}

// Pci.Read is missing from this list because AddFunction points it at the thunk.
void FillWithStubs(EFI_PCI_IO_PROTOCOL &pci) {
  HOSTFW_UNIMPLEMENTED(pci, PollMem, "PciIo.PollMem");
  HOSTFW_UNIMPLEMENTED(pci, PollIo, "PciIo.PollIo");
  HOSTFW_UNIMPLEMENTED(pci.Mem, Read, "PciIo.Mem.Read");
  HOSTFW_UNIMPLEMENTED(pci.Mem, Write, "PciIo.Mem.Write");
  HOSTFW_UNIMPLEMENTED(pci.Io, Read, "PciIo.Io.Read");
  HOSTFW_UNIMPLEMENTED(pci.Io, Write, "PciIo.Io.Write");
  HOSTFW_UNIMPLEMENTED(pci.Pci, Write, "PciIo.Pci.Write");
  HOSTFW_UNIMPLEMENTED(pci, CopyMem, "PciIo.CopyMem");
  HOSTFW_UNIMPLEMENTED(pci, Map, "PciIo.Map");
  HOSTFW_UNIMPLEMENTED(pci, Unmap, "PciIo.Unmap");
  HOSTFW_UNIMPLEMENTED(pci, AllocateBuffer, "PciIo.AllocateBuffer");
  HOSTFW_UNIMPLEMENTED(pci, FreeBuffer, "PciIo.FreeBuffer");
  HOSTFW_UNIMPLEMENTED(pci, Flush, "PciIo.Flush");
  HOSTFW_UNIMPLEMENTED(pci, GetLocation, "PciIo.GetLocation");
  HOSTFW_UNIMPLEMENTED(pci, Attributes, "PciIo.Attributes");
  HOSTFW_UNIMPLEMENTED(pci, GetBarAttributes, "PciIo.GetBarAttributes");
  HOSTFW_UNIMPLEMENTED(pci, SetBarAttributes, "PciIo.SetBarAttributes");
}

}  // namespace

PciDevices::PciDevices(HandleDatabase &handles, Controllers &controllers)
    : handles_(handles), controllers_(controllers) {}
PciDevices::~PciDevices() = default;

EFI_HANDLE PciDevices::AddFunction(const std::vector<UINT8> &devicePath, PciClass pciClass, EFI_STATUS connectResult) {
  functions_.push_back(std::make_unique<Function>());
  Function &f = *functions_.back();
  f.Handle = handles_.AddHandle(devicePath);
  // Configuration space is little-endian, so the least significant part comes first:
  // kXhciController is stored as 30 03 0C at offsets 9, 10 and 11.
  f.ConfigSpace[PCI_CLASSCODE_OFFSET] = pciClass.Interface;
  f.ConfigSpace[PCI_CLASSCODE_OFFSET + 1] = pciClass.Sub;
  f.ConfigSpace[PCI_CLASSCODE_OFFSET + 2] = pciClass.Base;
  FillWithStubs(f.Protocol);
  f.Protocol.Pci.Read = PciReadThunk;
  handles_.Install(f.Handle, EFI_PCI_IO_PROTOCOL_GUID, &f.Protocol);
  // The status is captured by value because the handler outlives this call.
  controllers_.OnConnect(f.Handle, [connectResult](const ConnectCall &) { return connectResult; });
  return f.Handle;
}

std::array<UINT8, 256> &PciDevices::Config(EFI_HANDLE function) {
  for (const auto &f : functions_)
    if (f->Handle == function) return f->ConfigSpace;
  // An unknown handle fails the test without stopping it, so the reference still needs an array to
  // bind to.
  ADD_FAILURE() << function << " is not a PCI function of this platform";
  static std::array<UINT8, 256> none{};
  return none;
}

EFI_STATUS PciDevices::ConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                  UINTN Count, VOID *Buffer) {
  Function *f = nullptr;
  for (const auto &candidate : functions_)
    if (&candidate->Protocol == This) f = candidate.get();
  if (f == nullptr) {
    ADD_FAILURE() << "Pci.Read on " << This << ", not a PCI function of this platform";
    return EFI_INVALID_PARAMETER;
  }
  if (Width > EfiPciIoWidthUint64) {
    ADD_FAILURE() << "Pci.Read width " << Width << " is not simulated";
    return EFI_UNSUPPORTED;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The accepted widths number 0 to 3, the base-2 logarithm of the element size: 3 elements of
  // width 2 make 12 bytes.
  const UINTN bytes = Count << Width;
  // Checking Offset first keeps the subtraction from wrapping below zero. Offset 254 leaves 2
  // bytes, so a 4-byte read is refused; offset 256 passes only with a length of zero.
  if (Offset > f->ConfigSpace.size() || bytes > f->ConfigSpace.size() - Offset) return EFI_UNSUPPORTED;
  std::memcpy(Buffer, f->ConfigSpace.data() + Offset, bytes);
  return EFI_SUCCESS;
}

}  // namespace hostfw
