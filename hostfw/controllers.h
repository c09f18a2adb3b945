// ConnectController: every call is recorded (controller, remaining path,
// recursive flag) and runs the hook a test set for that controller, or the
// hook for any controller; a hook may add child handles, as a bus driver
// would, and its status is the service's answer. With no hook no driver
// manages the controller: EFI_NOT_FOUND. Recursion into children is the
// hook's to simulate.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "uefi/tables.h"

namespace hostfw {

class HandleDatabase;

struct ConnectCall {
  EFI_HANDLE Controller;
  bool RemainingNull;
  std::vector<UINT8> Remaining;  // up to and including its End node
  bool Recursive;
};

using ConnectHook = std::function<EFI_STATUS(const ConnectCall &)>;

class Controllers {
 public:
  explicit Controllers(HandleDatabase &handles) : handles_(handles) {}
  Controllers(const Controllers &) = delete;
  Controllers &operator=(const Controllers &) = delete;

  void OnConnect(EFI_HANDLE controller, ConnectHook hook) { hooks_[controller] = std::move(hook); }
  void OnConnectAny(ConnectHook hook) { any_ = std::move(hook); }

  std::vector<ConnectCall> Connects;

  EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE *drivers, EFI_DEVICE_PATH_PROTOCOL *remaining,
                               BOOLEAN recursive);

 private:
  HandleDatabase &handles_;
  std::map<EFI_HANDLE, ConnectHook> hooks_;
  ConnectHook any_;
};

void InstallControllerServices(EFI_BOOT_SERVICES &bs);

}  // namespace hostfw
