// What the boot path iterator and its expanders share: finding the device a
// path starts at, and the rule by which a multi-candidate expander resumes.
#pragma once

#include "uefi/protocols/device_path.h"
#include "uefi/tables.h"

// LocateDevicePath from the first node of Path: the handle carrying Protocol
// whose device path covers the most of Path, with *Remaining (when asked for)
// at the first node after that device path. NULL when no handle fits.
EFI_HANDLE LocateDeviceOnPath(const EFI_GUID &Protocol, const EFI_DEVICE_PATH_PROTOCOL *Path,
                              const EFI_DEVICE_PATH_PROTOCOL **Remaining = nullptr);

// The resume rule every multi-candidate expander follows: candidates are
// offered in the expander's own order, and the one after the candidate equal
// to Previous (the first one when Previous is NULL) is taken.
class RESUME_CURSOR {
 public:
  explicit RESUME_CURSOR(const EFI_DEVICE_PATH_PROTOCOL *Previous) : Previous(Previous), TakeNext(Previous == nullptr) {}

  // TRUE: Candidate is the one to return. FALSE: it has been passed over and
  // stays the caller's to release. A NULL candidate is never taken and
  // changes nothing.
  BOOLEAN Takes(const EFI_DEVICE_PATH_PROTOCOL *Candidate);

 private:
  const EFI_DEVICE_PATH_PROTOCOL *Previous;
  BOOLEAN TakeNext;
};
