// What the bench launcher and the bench loader share on real firmware: the
// CPU timestamp counter, and a protocol through which each start of the loader
// leaves the counter at its entry and just before it returns.
#pragma once

#include "uefi/base.h"

constexpr EFI_GUID BENCH_CLOCK_PROTOCOL_GUID = MakeGuid("B3C5C0A1-6E2D-4F1B-9C44-5E7A1B0C2D3E");

constexpr UINTN BENCH_CLOCK_MAX_STARTS = 8;

struct BENCH_CLOCK_PROTOCOL {
  UINTN Starts;  // loader starts recorded so far
  UINT64 Entered[BENCH_CLOCK_MAX_STARTS];
  UINT64 Returning[BENCH_CLOCK_MAX_STARTS];
};

inline UINT64 ReadTsc() { return __builtin_ia32_rdtsc(); }
