#include "devpath/connect_controllers.h"

#include "core/pool.h"
#include "core/services.h"

VOID ConnectAllControllers() {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  if (!EFI_ERROR(BootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, Handles.OutPtr())) &&
      Handles) {
    for (UINTN i = 0; i < Count; ++i) BootServices->ConnectController(Handles.Get()[i], nullptr, nullptr, TRUE);
  }
  Handles.Reset();
  if (DxeServices != nullptr) DxeServices->Dispatch();
}
