// What one recovery launch may cost on each measured platform
// (bench/host_platforms.h), as docs/performance.md records it: firmware calls,
// and the most pool held at once. The host suite fails when a launch costs
// more. A change that needs more raises the figure here and says in its
// description why.
#pragma once

#include <cstddef>

#include "bench/host_platforms.h"

namespace bench {

struct LaunchBudget {
  Growth Kind;
  size_t Size;
  size_t MaxCalls;
  size_t MaxPoolBytes;
};

// Numbering a record asks the firmware for the variable of each number it
// would take and walks the variable store once per attempt for an equal
// option stored outside BootOrder (one GetNextVariableName per variable):
// 16 calls on the reference platform, 2 more per BootOrder option. It is
// what spares later launches their Boot#### writes. The note of the numbers
// the driver wrote costs a first launch 11 calls more (reading it twice and
// writing it per record, and the second record reading the first's option
// it names); later launches find both records through it without a walk.
constexpr LaunchBudget kLaunchBudgets[] = {
    {Growth::FileSystemVolumes, 1, 344, 1646},
    {Growth::FileSystemVolumes, 10, 398, 1646},
    {Growth::FileSystemVolumes, 100, 938, 1646},
    // The volume search holds the handle buffer: 8 bytes a volume.
    {Growth::FileSystemVolumes, 1000, 6338, 8000},
    {Growth::BootOptions, 1, 344, 1646},
    {Growth::BootOptions, 10, 434, 1646},
    {Growth::BootOptions, 100, 1334, 1646},
    {Growth::BlockDevices, 1, 350, 1646},
    {Growth::BlockDevices, 10, 404, 1646},
    // The encrypted-disk check holds the Block I/O handle buffer.
    {Growth::BlockDevices, 100, 944, 2064},
};

// The budget for a platform; nullptr when none is recorded.
constexpr const LaunchBudget *LaunchBudgetFor(Growth Kind, size_t Size) {
  for (const LaunchBudget &B : kLaunchBudgets)
    if (B.Kind == Kind && B.Size == Size) return &B;
  return nullptr;
}

}  // namespace bench
