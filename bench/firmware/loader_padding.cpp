// The bench loader with 1.5 MiB of initialised data, the size of a Windows
// Boot Manager: reading and loading a file of that size is what the firmware
// does for a real recovery boot.
#include "bench/firmware/bench_clock.h"
#include "bench/firmware/loader.h"

namespace {
constexpr UINTN kPaddingSize = 1536 * 1024;

struct PADDING {
  UINT8 Bytes[kPaddingSize];
};
// Initialised, so it takes its room in the file and is read from the disk.
constinit const PADDING Padding = {{1}};
}  // namespace

extern "C" EFI_STATUS EFIAPI LargeLoaderEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  const UINT64 Entered = ReadTsc();
  // Keeps the data in the image.
  if (*static_cast<const volatile UINT8 *>(&Padding.Bytes[0]) != 1) return EFI_ABORTED;
  return StampLoaderStart(SystemTable, Entered);
}
