/*
 * Builds the tables a driver under test sees and routes its service calls back to the one live
 * Platform. Construction registers the object as current, resets the driver's state, fills both
 * service tables with failing stubs, lets the simulated services replace theirs, and finally
 * computes the header CRCs. Thunks then find their platform through Current, which aborts the
 * process when there is none. Destruction resets the driver again before giving up the slot, so
 * the next test can create its own platform.
 */
#include "hostfw/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "hostfw/byte_services.h"
#include "hostfw/stubs.h"
#include "hostfw/text.h"

namespace hostfw {
namespace {

// Boot and runtime services are plain C function pointers without a context argument, so this is
// how a thunk reaches its platform. It doesn't own the object; the constructor sets it and the
// destructor clears it.
Platform *current = nullptr;

// Gives the listed members a stub that names the service, so a call to one nobody simulates ends
// in a readable test failure instead of a jump through a null pointer.
void FillWithStubs(EFI_BOOT_SERVICES &bs) {
  HOSTFW_UNIMPLEMENTED(bs, RaiseTPL, "RaiseTPL");
  HOSTFW_UNIMPLEMENTED(bs, RestoreTPL, "RestoreTPL");
  HOSTFW_UNIMPLEMENTED(bs, AllocatePages, "AllocatePages");
  HOSTFW_UNIMPLEMENTED(bs, FreePages, "FreePages");
  HOSTFW_UNIMPLEMENTED(bs, GetMemoryMap, "GetMemoryMap");
  HOSTFW_UNIMPLEMENTED(bs, AllocatePool, "AllocatePool");
  HOSTFW_UNIMPLEMENTED(bs, FreePool, "FreePool");
  HOSTFW_UNIMPLEMENTED(bs, CreateEvent, "CreateEvent");
  HOSTFW_UNIMPLEMENTED(bs, SetTimer, "SetTimer");
  HOSTFW_UNIMPLEMENTED(bs, WaitForEvent, "WaitForEvent");
  HOSTFW_UNIMPLEMENTED(bs, SignalEvent, "SignalEvent");
  HOSTFW_UNIMPLEMENTED(bs, CloseEvent, "CloseEvent");
  HOSTFW_UNIMPLEMENTED(bs, CheckEvent, "CheckEvent");
  HOSTFW_UNIMPLEMENTED(bs, InstallProtocolInterface, "InstallProtocolInterface");
  HOSTFW_UNIMPLEMENTED(bs, ReinstallProtocolInterface, "ReinstallProtocolInterface");
  HOSTFW_UNIMPLEMENTED(bs, UninstallProtocolInterface, "UninstallProtocolInterface");
  HOSTFW_UNIMPLEMENTED(bs, HandleProtocol, "HandleProtocol");
  HOSTFW_UNIMPLEMENTED(bs, RegisterProtocolNotify, "RegisterProtocolNotify");
  HOSTFW_UNIMPLEMENTED(bs, LocateHandle, "LocateHandle");
  HOSTFW_UNIMPLEMENTED(bs, LocateDevicePath, "LocateDevicePath");
  HOSTFW_UNIMPLEMENTED(bs, InstallConfigurationTable, "InstallConfigurationTable");
  HOSTFW_UNIMPLEMENTED(bs, LoadImage, "LoadImage");
  HOSTFW_UNIMPLEMENTED(bs, StartImage, "StartImage");
  HOSTFW_UNIMPLEMENTED(bs, Exit, "Exit");
  HOSTFW_UNIMPLEMENTED(bs, UnloadImage, "UnloadImage");
  HOSTFW_UNIMPLEMENTED(bs, ExitBootServices, "ExitBootServices");
  HOSTFW_UNIMPLEMENTED(bs, GetNextMonotonicCount, "GetNextMonotonicCount");
  HOSTFW_UNIMPLEMENTED(bs, Stall, "Stall");
  HOSTFW_UNIMPLEMENTED(bs, SetWatchdogTimer, "SetWatchdogTimer");
  HOSTFW_UNIMPLEMENTED(bs, ConnectController, "ConnectController");
  HOSTFW_UNIMPLEMENTED(bs, DisconnectController, "DisconnectController");
  HOSTFW_UNIMPLEMENTED(bs, OpenProtocol, "OpenProtocol");
  HOSTFW_UNIMPLEMENTED(bs, CloseProtocol, "CloseProtocol");
  HOSTFW_UNIMPLEMENTED(bs, OpenProtocolInformation, "OpenProtocolInformation");
  HOSTFW_UNIMPLEMENTED(bs, ProtocolsPerHandle, "ProtocolsPerHandle");
  HOSTFW_UNIMPLEMENTED(bs, LocateHandleBuffer, "LocateHandleBuffer");
  HOSTFW_UNIMPLEMENTED(bs, LocateProtocol, "LocateProtocol");
  HOSTFW_UNIMPLEMENTED(bs, InstallMultipleProtocolInterfaces, "InstallMultipleProtocolInterfaces");
  HOSTFW_UNIMPLEMENTED(bs, UninstallMultipleProtocolInterfaces, "UninstallMultipleProtocolInterfaces");
  HOSTFW_UNIMPLEMENTED(bs, CalculateCrc32, "CalculateCrc32");
  HOSTFW_UNIMPLEMENTED(bs, CopyMem, "CopyMem");
  HOSTFW_UNIMPLEMENTED(bs, SetMem, "SetMem");
  HOSTFW_UNIMPLEMENTED(bs, CreateEventEx, "CreateEventEx");
}

// Same scheme for the runtime table; the constructor's later install steps replace the services
// that are simulated.
void FillWithStubs(EFI_RUNTIME_SERVICES &rt) {
  HOSTFW_UNIMPLEMENTED(rt, GetTime, "GetTime");
  HOSTFW_UNIMPLEMENTED(rt, SetTime, "SetTime");
  HOSTFW_UNIMPLEMENTED(rt, GetWakeupTime, "GetWakeupTime");
  HOSTFW_UNIMPLEMENTED(rt, SetWakeupTime, "SetWakeupTime");
  HOSTFW_UNIMPLEMENTED(rt, SetVirtualAddressMap, "SetVirtualAddressMap");
  HOSTFW_UNIMPLEMENTED(rt, ConvertPointer, "ConvertPointer");
  HOSTFW_UNIMPLEMENTED(rt, GetVariable, "GetVariable");
  HOSTFW_UNIMPLEMENTED(rt, GetNextVariableName, "GetNextVariableName");
  HOSTFW_UNIMPLEMENTED(rt, SetVariable, "SetVariable");
  HOSTFW_UNIMPLEMENTED(rt, GetNextHighMonotonicCount, "GetNextHighMonotonicCount");
  HOSTFW_UNIMPLEMENTED(rt, ResetSystem, "ResetSystem");
  HOSTFW_UNIMPLEMENTED(rt, UpdateCapsule, "UpdateCapsule");
  HOSTFW_UNIMPLEMENTED(rt, QueryCapsuleCapabilities, "QueryCapsuleCapabilities");
  HOSTFW_UNIMPLEMENTED(rt, QueryVariableInfo, "QueryVariableInfo");
}

}  // namespace

// The call is logged before the failure is raised, so it still counts in the call log. The result
// of Enter is dropped: arming a failure for an unsimulated member doesn't keep the test from
// failing. ADD_FAILURE is non-fatal, so the test runs on after it.
void ReportUnimplemented(const char *member) {
  Platform::Current().calls.Enter(member, "");
  ADD_FAILURE() << member << " is not simulated by hostfw";
}

// Aborts rather than failing the test, because there is no object to return a reference to.
Platform &Platform::Current() {
  if (current == nullptr) {
    std::fprintf(stderr, "hostfw: a firmware service was called with no Platform alive\n");
    std::abort();
  }
  return *current;
}

// The member objects are already built when this body starts, and current doesn't point here yet,
// so their constructors must not call a service that goes through Current.
Platform::Platform() {
  if (current != nullptr) {
    std::fprintf(stderr, "hostfw: only one Platform may be alive at a time\n");
    std::abort();
  }
  // Set before the steps below, so that a service called from any of them finds this platform.
  current = this;
  // Each test starts as a fresh load of the driver.
  ResetDriverState();

  // Stubs go in first because the install functions overwrite single members; in the reverse order
  // the stubs would wipe out the simulated services.
  FillWithStubs(boot_);
  FillWithStubs(runtime_);
  InstallPoolServices(boot_);
  InstallHandleServices(boot_);
  InstallVariableServices(runtime_);
  InstallByteServices(boot_);
  InstallClockServices(boot_);
  InstallConfigTableServices(boot_);
  InstallResetServices(runtime_);
  InstallEventServices(boot_);
  InstallImageServices(boot_);
  InstallControllerServices(boot_);

  // The fields are signature, revision, header size, CRC and a reserved word. The size is that of
  // the whole table, since the CRC covers that many bytes; the CRC stays 0 until UpdateCrcs runs.
  boot_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, kDefaultRevision, sizeof boot_, 0, 0};
  runtime_.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, kDefaultRevision, sizeof runtime_, 0, 0};
  system_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, kDefaultRevision, sizeof system_, 0, 0};
  // The table declares the vendor as a non-const pointer, but this is a string literal and must
  // not be written through.
  system_.FirmwareVendor = const_cast<CHAR16 *>(u"hostfw");
  system_.FirmwareRevision = 0x00010000;
  system_.BootServices = &boot_;
  system_.RuntimeServices = &runtime_;

  image_ = handles.AddHandle();
  configTables.InstallHobList(HobListBuilder().Phit(BOOT_WITH_FULL_CONFIGURATION));
  configTables.Add(DXE_SERVICES_TABLE_GUID, &dxe.Table);
  // Last, because the system table's CRC covers the pointers and configuration table fields filled
  // in above; changing them afterwards would leave it stale.
  UpdateCrcs();
}

// The driver state is reset while current still points here, so a service called during the reset
// is still served. The members are destroyed after this body, when Current would abort.
Platform::~Platform() {
  ResetDriverState();
  current = nullptr;
}

void Platform::SetVariable(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                           std::vector<UINT8> data) {
  const EFI_STATUS status = variables.Place(name, guid, attributes, std::move(data));
  // A refusal fails the test at once but doesn't stop it, so the code after it runs without the
  // variable in the requested state. The status prints in hex, and the stream then goes back to
  // decimal.
  if (EFI_ERROR(status))
    ADD_FAILURE() << "SetVariable(" << Narrow(std::u16string(name)) << ", attributes " << attributes
                  << "): the firmware refuses this state (status 0x" << std::hex << status << std::dec
                  << "); PlaceUncheckedVariable places it anyway";
}

// Moves the three tables together so they don't disagree about the version. The major number is in
// the upper 16 bits and the minor in the lower: the default, 2 and 70, is 0x00020046. The revision
// lies within the checksummed bytes, hence the recomputation.
void Platform::SetRevision(UINT32 revision) {
  system_.Hdr.Revision = revision;
  boot_.Hdr.Revision = revision;
  runtime_.Hdr.Revision = revision;
  UpdateCrcs();
}

// The order of the three is free: the system table's CRC covers its pointers to the other two
// tables, not their contents.
void Platform::UpdateCrcs() {
  UpdateHeaderCrc(system_.Hdr);
  UpdateHeaderCrc(boot_.Hdr);
  UpdateHeaderCrc(runtime_.Hdr);
}

}  // namespace hostfw
