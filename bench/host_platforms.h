// Simulated platforms of growing size for measuring what one recovery launch
// costs: firmware calls per service and pool held. Shared by the bench
// program (bench/host_bench.cpp) and the budget checks of the host suite
// (tests/budget_test.cpp), so both measure exactly the same platforms.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "hostfw/platform.h"

namespace bench {

// The reference platform is the real-firmware run's: one GPT disk whose
// partition holds both loaders, a BootOrder of one option, the console's
// Graphics Output with a few modes, memory type information and status
// codes. A growth adds items of one kind that every launch walks.
enum class Growth {
  // File systems in all; the extra ones (empty GPT partitions) come before
  // the recovery volume, so the search opens every one of them.
  FileSystemVolumes,
  // Boot#### options listed in BootOrder, none equal to a launch record.
  BootOptions,
  // Plain fixed disks (Block I/O, no table) beside the recovery disk.
  BlockDevices,
};

struct GrowthInfo {
  Growth Kind;
  const char *Name;          // for tables: "file-system volumes"
  std::vector<size_t> Sizes;  // the sizes measured
};
// Every growth with the sizes the bench measures.
const std::vector<GrowthInfo> &Growths();

// Builds the reference platform grown to `size` items of `growth` on a
// fresh platform and starts the driver on it.
void BuildPlatform(hostfw::Platform &platform, Growth growth, size_t size);

struct LaunchCost {
  EFI_STATUS Result = EFI_SUCCESS;
  size_t Calls = 0;                            // firmware calls of the launch
  std::map<std::string, size_t> PerService;    // the same, by service
  size_t PoolBefore = 0;                       // live pool bytes before
  size_t PoolPeak = 0;                         // most live pool bytes at once
  size_t PoolAfter = 0;                        // live pool bytes after
  size_t Allocations = 0;                      // pool and page allocations made
  size_t ImagesStarted = 0;
};

// One LaunchRecovery on the platform, measured.
LaunchCost MeasureLaunch(hostfw::Platform &platform);

// An image search for a USB Class option that matches any device, over two
// USB sticks of VolumesPerStick GPT volumes each, none holding the default
// boot file: the search walks every volume of both. Built on a fresh
// platform with the driver started.
void BuildUsbSearchPlatform(hostfw::Platform &platform, size_t volumesPerStick);
// The volumes per stick the bench measures.
const std::vector<size_t> &UsbSearchSizes();
// One such search (FindBootImage), measured.
LaunchCost MeasureUsbSearch(hostfw::Platform &platform);

// Live pool bytes on the platform (page allocations not included).
size_t LivePoolBytes(const hostfw::Platform &platform);

}  // namespace bench
