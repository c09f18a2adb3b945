#include "devpath/load_file_expansion.h"

#include "core/debug_log.h"
#include "core/memory.h"
#include "core/pool.h"
#include "core/services.h"
#include "devpath/connect_controllers.h"
#include "devpath/device_path.h"
#include "devpath/expansion_support.h"
#include "uefi/protocols/load_file.h"

namespace {

BOOLEAN IsAddressNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == MESSAGING_DEVICE_PATH &&
         (Node->SubType == MSG_IPv4_DP || Node->SubType == MSG_IPv6_DP || Node->SubType == MSG_URI_DP);
}

// Whether the option path names the device at DevicePath, though the
// addresses the network handed out may have changed since the option was
// written: IPv4, IPv6 and URI nodes match on their kind alone, and DNS nodes
// on either side are stepped over. Both paths are well-formed.
BOOLEAN NamesLoadFileDevice(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const EFI_DEVICE_PATH_PROTOCOL *OptionPath) {
  const EFI_DEVICE_PATH_PROTOCOL *A = DevicePath;
  const EFI_DEVICE_PATH_PROTOCOL *B = OptionPath;
  for (;;) {
    if (DevPathIsEndEntire(A)) return DevPathIsEndEntire(B);
    if (DevPathIsEndEntire(B)) return FALSE;
    const UINTN Length = DevPathNodeLength(A);
    if (DevPathNodeLength(B) == Length && MemCompare(A, B, Length) == 0) {
      A = DevPathNextNode(A);
      B = DevPathNextNode(B);
      continue;
    }
    if (A->Type != MESSAGING_DEVICE_PATH || B->Type != MESSAGING_DEVICE_PATH) return FALSE;
    if (A->SubType == MSG_DNS_DP) A = DevPathNextNode(A);
    if (B->SubType == MSG_DNS_DP) B = DevPathNextNode(B);
    if (!IsAddressNode(A) || !IsAddressNode(B) || A->SubType != B->SubType) return FALSE;
    A = DevPathNextNode(A);
    B = DevPathNextNode(B);
  }
}

// Destroys the RAM disk a full path passed over leads to, if any.
VOID DestroyRamDiskOf(const EFI_DEVICE_PATH_PROTOCOL *FullPath) {
  if (EFI_DEVICE_PATH_PROTOCOL *RamDiskPath = RamDiskPathOf(FullPath)) {
    DestroyRamDisk(RamDiskPath);
    PoolFree(RamDiskPath);
  }
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *ExpandViaLoadFile(EFI_HANDLE LoadFileHandle, const EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices->OpenProtocol(LoadFileHandle, &EFI_LOAD_FILE_PROTOCOL_GUID, &Interface, ImageHandle,
                                           nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      Interface == nullptr)
    return nullptr;
  EFI_LOAD_FILE_PROTOCOL *LoadFile = static_cast<EFI_LOAD_FILE_PROTOCOL *>(Interface);
  EFI_DEVICE_PATH_PROTOCOL *Path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath);
  UINTN Size = 0;
  const EFI_STATUS Status = LoadFile->LoadFile(LoadFile, Path, TRUE, &Size, nullptr);
  RL_LOG("expansion: Load File device answers ", LogStatus(Status), ", ", Size, " bytes",
         Status == EFI_BUFFER_TOO_SMALL ? ": the image" : Status == EFI_WARN_FILE_SYSTEM ? ": a RAM disk" : ": nothing");
  // The device hands the image over itself when it is read (image retrieval).
  if (Status == EFI_BUFFER_TOO_SMALL) return DevPathClone(DevPathOfHandle(LoadFileHandle));
  if (Status == EFI_WARN_FILE_SYSTEM) return LoadRamDiskImage(LoadFileHandle, LoadFile, Path, Size);
  return nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *ExpandUriPath(const EFI_DEVICE_PATH_PROTOCOL *OptionPath,
                                        const EFI_DEVICE_PATH_PROTOCOL *Previous) {
  if (DevPathSize(OptionPath) == 0) return nullptr;
  ConnectAllControllers();
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_LOAD_FILE_PROTOCOL_GUID, nullptr, &Count,
                                                 Handles.OutPtr())) ||
      !Handles)
    return nullptr;
  // Every device is asked again on each call; what a device published for a
  // path that is passed over goes at once.
  RESUME_CURSOR Cursor(Previous);
  for (UINTN i = 0; i < Count; ++i) {
    EFI_DEVICE_PATH_PROTOCOL *Full = ExpandViaLoadFile(Handles.Get()[i], OptionPath);
    if (Cursor.Takes(Full)) return Full;
    if (Full == nullptr) continue;
    DestroyRamDiskOf(Full);
    Cursor.Pass(Full);
  }
  return nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *ExpandLoadFileShortForm(const EFI_DEVICE_PATH_PROTOCOL *OptionPath) {
  if (DevPathSize(OptionPath) == 0) return nullptr;
  // The option is the device itself: it gets an empty file path.
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  const EFI_HANDLE Device = LocateDeviceOnPath(EFI_LOAD_FILE_PROTOCOL_GUID, OptionPath, &Remaining);
  if (Device != nullptr && DevPathIsEndEntire(Remaining)) return ExpandViaLoadFile(Device, Remaining);

  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_LOAD_FILE_PROTOCOL_GUID, nullptr, &Count,
                                                 Handles.OutPtr())) ||
      !Handles)
    return nullptr;
  EFI_HANDLE Matching = nullptr;
  for (UINTN i = 0; i < Count && Matching == nullptr; ++i) {
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath = DevPathOfHandle(Handles.Get()[i]);
    if (DevPathSize(DevicePath) != 0 && NamesLoadFileDevice(DevicePath, OptionPath)) Matching = Handles.Get()[i];
  }
  Handles.Reset();
  if (Matching == nullptr) RL_LOG("expansion: none of ", Count, " Load File devices is the one the path names");
  return Matching != nullptr ? ExpandViaLoadFile(Matching, OptionPath) : nullptr;
}
