// The PI DXE Services Table, installed as a configuration table. Dispatch
// answers what the test chose (EFI_NOT_FOUND, "nothing dispatched", by
// default) and may run a test's action first, such as making a new device
// appear; every other member fails the test when called.
#pragma once

#include <functional>

#include "uefi/dxe_services.h"

namespace hostfw {

class DxeServicesTable {
 public:
  DxeServicesTable();
  DxeServicesTable(const DxeServicesTable &) = delete;
  DxeServicesTable &operator=(const DxeServicesTable &) = delete;

  void SetDispatchResult(EFI_STATUS status) {
    onDispatch_ = [status] { return status; };
  }
  void OnDispatch(std::function<EFI_STATUS()> action) { onDispatch_ = std::move(action); }
  EFI_STATUS Dispatch() { return onDispatch_(); }

  EFI_DXE_SERVICES Table{};

 private:
  std::function<EFI_STATUS()> onDispatch_;
};

}  // namespace hostfw
