/*
 * Builds a DXE Services Table in which Dispatch is the one member with behaviour behind it. A call
 * goes through the thunk and Serve to the platform's dxe object, which runs the function stored
 * there. The constructor stores a default function, fills the header and the member pointers, and
 * leaves the header CRC for last.
 */
#include "hostfw/dxe_services.h"

#include "hostfw/byte_services.h"
#include "hostfw/platform.h"
#include "hostfw/stubs.h"

namespace hostfw {
namespace {

// Read as little-endian bytes, the lowest one, 0x44 or 'D', comes first in memory.
constexpr UINT64 kDxeServicesSignature = 0x565245535f455844ull;  // "DXE_SERV"

EFI_STATUS EFIAPI DispatchThunk() {
  return Serve("DxeServices.Dispatch", "", [](Platform &p) { return p.dxe.Dispatch(); });
}

}  // namespace

DxeServicesTable::DxeServicesTable() {
  // Dispatch calls the stored function without testing it, and an empty std::function throws when
  // called, so a default has to exist from construction on.
  SetDispatchResult(EFI_NOT_FOUND);
  // The size is that of the whole table, not of the header alone. The CRC field starts at zero, as
  // UEFI requires while the checksum is computed.
  Table.Hdr = {kDxeServicesSignature, kDefaultRevision, sizeof Table, 0, 0};
  HOSTFW_UNIMPLEMENTED(Table, AddMemorySpace, "DxeServices.AddMemorySpace");
  HOSTFW_UNIMPLEMENTED(Table, AllocateMemorySpace, "DxeServices.AllocateMemorySpace");
  HOSTFW_UNIMPLEMENTED(Table, FreeMemorySpace, "DxeServices.FreeMemorySpace");
  HOSTFW_UNIMPLEMENTED(Table, RemoveMemorySpace, "DxeServices.RemoveMemorySpace");
  HOSTFW_UNIMPLEMENTED(Table, GetMemorySpaceDescriptor, "DxeServices.GetMemorySpaceDescriptor");
  HOSTFW_UNIMPLEMENTED(Table, SetMemorySpaceAttributes, "DxeServices.SetMemorySpaceAttributes");
  HOSTFW_UNIMPLEMENTED(Table, GetMemorySpaceMap, "DxeServices.GetMemorySpaceMap");
  HOSTFW_UNIMPLEMENTED(Table, AddIoSpace, "DxeServices.AddIoSpace");
  HOSTFW_UNIMPLEMENTED(Table, AllocateIoSpace, "DxeServices.AllocateIoSpace");
  HOSTFW_UNIMPLEMENTED(Table, FreeIoSpace, "DxeServices.FreeIoSpace");
  HOSTFW_UNIMPLEMENTED(Table, RemoveIoSpace, "DxeServices.RemoveIoSpace");
  HOSTFW_UNIMPLEMENTED(Table, GetIoSpaceDescriptor, "DxeServices.GetIoSpaceDescriptor");
  HOSTFW_UNIMPLEMENTED(Table, GetIoSpaceMap, "DxeServices.GetIoSpaceMap");
  Table.Dispatch = DispatchThunk;
  HOSTFW_UNIMPLEMENTED(Table, Schedule, "DxeServices.Schedule");
  HOSTFW_UNIMPLEMENTED(Table, Trust, "DxeServices.Trust");
  HOSTFW_UNIMPLEMENTED(Table, ProcessFirmwareVolume, "DxeServices.ProcessFirmwareVolume");
  HOSTFW_UNIMPLEMENTED(Table, SetMemorySpaceCapabilities, "DxeServices.SetMemorySpaceCapabilities");
  // The CRC covers the member pointers too, so this must follow the last assignment; a pointer
  // changed later needs the CRC computed again.
  UpdateHeaderCrc(Table.Hdr);
}

}  // namespace hostfw
