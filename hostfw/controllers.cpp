/*
 * Records each valid connect request before answering it, then lets a hook picked by controller
 * handle decide the status. The thunk goes through Serve to the platform's Controllers object, so
 * hooks and records live there and not in the boot services table.
 */
#include "hostfw/controllers.h"

#include "hostfw/handles.h"
#include "hostfw/path_builder.h"
#include "hostfw/platform.h"

namespace hostfw {

EFI_STATUS Controllers::ConnectController(EFI_HANDLE controller, EFI_HANDLE *drivers,
                                          EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive) {
  if (!handles_.IsValid(controller)) return EFI_INVALID_PARAMETER;
  // RemainingNull keeps a null path distinguishable, since its bytes are stored as an empty
  // vector.
  ConnectCall call{controller, remaining == nullptr, remaining != nullptr ? PathBytes(remaining) : Bytes{},
                   recursive != FALSE};
  // Pushed before the hook runs, so a call that finds no hook is still listed; an invalid handle
  // has already returned and is not.
  Connects.push_back(call);
  // Copied: a hook may set further hooks while it runs.
  auto it = hooks_.find(controller);
  // A hook set for this controller replaces the general one; the two are not chained.
  const ConnectHook hook = it != hooks_.end() ? it->second : any_;
  return hook ? hook(call) : EFI_NOT_FOUND;
}

namespace {

EFI_STATUS EFIAPI ConnectControllerThunk(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  return Serve("ConnectController", Recursive ? "recursive" : "", [&](Platform &p) {
    return p.controllers.ConnectController(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive);
  });
}

}  // namespace

void InstallControllerServices(EFI_BOOT_SERVICES &bs) { bs.ConnectController = ConnectControllerThunk; }

}  // namespace hostfw
