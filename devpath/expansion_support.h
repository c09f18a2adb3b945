// What the boot path iterator and its expanders share: finding the device a
// path starts at, the rule by which a multi-candidate expander resumes, and
// what one image search remembers from one candidate to the next.
#pragma once

#include "uefi/protocols/device_path.h"
#include "uefi/tables.h"

// LocateDevicePath from the first node of Path: the handle carrying Protocol
// whose device path covers the most of Path, with *Remaining (when asked for)
// at the first node after that device path. NULL when no handle fits.
EFI_HANDLE LocateDeviceOnPath(const EFI_GUID &Protocol, const EFI_DEVICE_PATH_PROTOCOL *Path,
                              const EFI_DEVICE_PATH_PROTOCOL **Remaining = nullptr);

// TRUE when both are well-formed paths of the same bytes.
BOOLEAN FullPathsEqual(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);

// Full paths held for comparison: owns them, each byte-distinct. Two handles
// may carry byte-equal device paths (a plain InstallProtocolInterface allows
// it), so a device list can name one full path twice.
class FULL_PATH_SET {
 public:
  FULL_PATH_SET() = default;
  FULL_PATH_SET(const FULL_PATH_SET &) = delete;
  FULL_PATH_SET &operator=(const FULL_PATH_SET &) = delete;
  ~FULL_PATH_SET();

  // TRUE when a path byte-equal to Path (a well-formed one) is held.
  BOOLEAN Holds(const EFI_DEVICE_PATH_PROTOCOL *Path) const;
  // Takes Path over; one already held, or a malformed one, is freed at once.
  // FALSE when there was no pool to hold it: it has been freed, and the set
  // no longer knows every path it was given.
  BOOLEAN Add(EFI_DEVICE_PATH_PROTOCOL *Path);

 private:
  EFI_DEVICE_PATH_PROTOCOL **Paths = nullptr;
  UINTN Count = 0;
  UINTN Capacity = 0;
};

// The resume rule every multi-candidate expander follows: candidates are
// offered in the expander's own order, and the one after the candidate equal
// to Previous (the first one when Previous is NULL) is taken. A candidate
// byte-equal to one offered before it in the same call is passed over, so
// every full path comes out at most once and the iteration ends.
class RESUME_CURSOR {
 public:
  explicit RESUME_CURSOR(const EFI_DEVICE_PATH_PROTOCOL *Previous) : Previous(Previous), TakeNext(Previous == nullptr) {}

  // TRUE: Candidate is the one to return. FALSE: it has been passed over and
  // goes to Pass (or stays the caller's to release). A NULL candidate is
  // never taken and changes nothing.
  BOOLEAN Takes(const EFI_DEVICE_PATH_PROTOCOL *Candidate);
  // Takes over a candidate that was passed over, to know it again. Without
  // pool to keep it, nothing more is taken: the expansion ends rather than
  // risk offering a path twice.
  VOID Pass(EFI_DEVICE_PATH_PROTOCOL *Candidate);

 private:
  const EFI_DEVICE_PATH_PROTOCOL *Previous;
  BOOLEAN TakeNext;
  BOOLEAN Ended = FALSE;
  FULL_PATH_SET Offered;
};

// One image search, from its first candidate to its last: the devices it has
// connected are connected only once however many of their full paths the
// search walks. Searches nest; outside any, every connect is made.
class IMAGE_SEARCH_SCOPE {
 public:
  IMAGE_SEARCH_SCOPE();
  ~IMAGE_SEARCH_SCOPE();
  IMAGE_SEARCH_SCOPE(const IMAGE_SEARCH_SCOPE &) = delete;
  IMAGE_SEARCH_SCOPE &operator=(const IMAGE_SEARCH_SCOPE &) = delete;

  // TRUE the first time Controller is named in the running search (and
  // outside any search): the caller connects it then, and only then.
  static BOOLEAN FirstConnect(EFI_HANDLE Controller);

 private:
  // Enough for the host controllers and sticks of a PC; past it a device is
  // connected again, which costs time and nothing else.
  static constexpr UINTN CONNECTED_SLOTS = 16;
  EFI_HANDLE Connected[CONNECTED_SLOTS] = {};
  UINTN ConnectedCount = 0;
  IMAGE_SEARCH_SCOPE *Outer;
};
