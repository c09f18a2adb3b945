/*
 * Finds the device a path leads to, and picks up an expansion where its previous result left off.
 */
#include "devpath/expansion_support.h"

#include "core/memory.h"
#include "core/services.h"
#include "devpath/device_path.h"

EFI_HANDLE LocateDeviceOnPath(const EFI_GUID &Protocol, const EFI_DEVICE_PATH_PROTOCOL *Path,
                              const EFI_DEVICE_PATH_PROTOCOL **Remaining) {
  if (Path == nullptr) return nullptr;
  // The service advances the pointer it is given, so it works on a copy; *Remaining is written
  // only on success.
  EFI_DEVICE_PATH_PROTOCOL *Cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Device = nullptr;
  if (EFI_ERROR(BootServices->LocateDevicePath(&Protocol, &Cursor, &Device)) || Device == nullptr) return nullptr;
  if (Remaining != nullptr) *Remaining = Cursor;
  return Device;
}

BOOLEAN RESUME_CURSOR::Takes(const EFI_DEVICE_PATH_PROTOCOL *Candidate) {
  if (Candidate == nullptr) return FALSE;
  if (TakeNext) return TRUE;
  // Both are well-formed paths, so they differ before the shorter one ends.
  const UINTN Size = DevPathSize(Candidate);
  // A match with Previous only arms TakeNext: with candidates A, B, C and Previous equal to B, the
  // call for C returns TRUE.
  TakeNext = Size == 0 || Candidate == Previous || MemCompare(Candidate, Previous, Size) == 0;
  return FALSE;
}
