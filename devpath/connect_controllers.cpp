/*
 * Makes devices appear by connecting drivers, either to all handles at once or step by step along
 * one path. The path walk repeats locate and connect, each round meant to reach a deeper handle,
 * and turns to the DXE dispatcher when a round made no progress.
 */
#include "devpath/connect_controllers.h"

#include "core/pool.h"
#include "core/services.h"
#include "devpath/device_path.h"

namespace {
EFI_TPL CurrentTpl() {
  // RaiseTPL returns the level it replaces, which is how the current one is learned; it is
  // restored at once.
  const EFI_TPL Current = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices->RestoreTPL(Current);
  return Current;
}
}  // namespace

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

EFI_STATUS ConnectPathControllers(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_TPL Tpl = CurrentTpl();
  EFI_HANDLE Previous = nullptr;
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath);
    EFI_HANDLE Handle = nullptr;
    EFI_STATUS Status = BootServices->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &Remaining, &Handle);
    if (EFI_ERROR(Status)) return Status;
    if (Handle == Previous) {
      // Connecting made no deeper device appear: only the dispatcher can still
      // bring in a driver for it, and it may run only at TPL_APPLICATION.
      if (Tpl != TPL_APPLICATION) return EFI_NOT_FOUND;
      if (DxeServices == nullptr || DxeServices->Dispatch == nullptr) return EFI_NOT_FOUND;
      Status = DxeServices->Dispatch();
      if (EFI_ERROR(Status)) return Status;
    }
    Previous = Handle;
    const BOOLEAN AtEnd = DevPathIsEndEntire(Remaining);
    // Remaining steers the connection towards the next device on the path; at the end there is
    // none left to name. Progress is judged by the next locate, not by this call's status.
    BootServices->ConnectController(Handle, nullptr, AtEnd ? nullptr : Remaining, FALSE);
    if (AtEnd) return EFI_SUCCESS;
  }
}
