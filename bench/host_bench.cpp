// The host half of the bench: what one recovery launch costs on simulated
// platforms of growing size, printed as the Markdown tables of
// docs/performance.md. tools/bench.sh runs it; nothing here runs in CI (the
// budgets it prints are checked by tests/budget_test.cpp).
//
//   host_bench tables          firmware calls per launch by platform size and
//                              service, pool per launch, pool over 1,000 launches
//   host_bench launches <n>    n launches on the reference platform, for
//                              callgrind to count the driver's instructions
//   host_bench trace           every firmware call of one reference launch
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/launch_budget.h"
#include "bench/host_platforms.h"

namespace {

constexpr size_t kSessionLaunches = 1000;

// The size stays beside its cost because the growth per item is worked out from the differences of
// both between neighbouring columns.
struct Measured {
  size_t Size;
  bench::LaunchCost Cost;
};

// A fresh platform of the size, its first launch measured.
bench::LaunchCost FirstLaunch(bench::Growth Kind, size_t Size) {
  auto Platform = std::make_unique<hostfw::Platform>();
  bench::BuildPlatform(*Platform, Kind, Size);
  return bench::MeasureLaunch(*Platform);
}

// The member pointer picks the figure, so calls and pool bytes share one lookup. A size without a
// budget prints as "none" instead of failing.
std::string Budget(bench::Growth Kind, size_t Size, size_t bench::LaunchBudget::*Figure) {
  const bench::LaunchBudget *B = bench::LaunchBudgetFor(Kind, Size);
  return B != nullptr ? std::to_string(B->*Figure) : "none";
}

// The table has one column per size and one row per figure, so each size is measured before the
// first line is printed; every row then walks the same results.
void PrintGrowth(const bench::GrowthInfo &Info) {
  std::vector<Measured> Rows;
  for (size_t Size : Info.Sizes) Rows.push_back({Size, FirstLaunch(Info.Kind, Size)});

  std::printf("\n**%s**\n\n| %s |", Info.Name, Info.Name);
  for (const Measured &R : Rows) std::printf(" %zu |", R.Size);
  std::printf("\n|---|");
  for (size_t i = 0; i < Rows.size(); ++i) std::printf("---:|");
  std::printf("\n| firmware calls per launch |");
  for (const Measured &R : Rows) std::printf(" **%zu** |", R.Cost.Calls);
  std::printf("\n| calls added per added item |");
  for (size_t i = 0; i < Rows.size(); ++i) {
    // The first column has no smaller size to compare with and stays blank.
    if (i == 0) {
      std::printf(" |");
      continue;
    }
    // Both differences are taken before the conversion to double, so sizes must rise strictly from
    // column to column and the call count must not fall. From size 10 to 100 with 180 more calls
    // this gives 180 / 90 = 2.00.
    const double PerItem = double(Rows[i].Cost.Calls - Rows[i - 1].Cost.Calls) / double(Rows[i].Size - Rows[i - 1].Size);
    std::printf(" %.2f |", PerItem);
  }
  std::printf("\n| budget (bench/launch_budget.h) |");
  for (const Measured &R : Rows) std::printf(" %s |", Budget(Info.Kind, R.Size, &bench::LaunchBudget::MaxCalls).c_str());
  std::printf("\n| pool high-water, bytes |");
  for (const Measured &R : Rows) std::printf(" %zu |", R.Cost.PoolPeak);
  std::printf("\n| its budget, bytes |");
  for (const Measured &R : Rows)
    std::printf(" %s |", Budget(Info.Kind, R.Size, &bench::LaunchBudget::MaxPoolBytes).c_str());
  std::printf("\n| pool allocations |");
  for (const Measured &R : Rows) std::printf(" %zu |", R.Cost.Allocations);
  std::printf("\n");

  // Collects the names over all sizes, since a service may be called at one size and not at
  // another. The set also sorts the rows by name and keeps each name once.
  std::set<std::string> Services;
  for (const Measured &R : Rows)
    for (const auto &[Service, Count] : R.Cost.PerService) Services.insert(Service);
  for (const std::string &Service : Services) {
    std::printf("| `%s` |", Service.c_str());
    for (const Measured &R : Rows) {
      // A service that a size did not call is shown as 0, which keeps the columns aligned.
      auto It = R.Cost.PerService.find(Service);
      std::printf(" %zu |", It == R.Cost.PerService.end() ? size_t(0) : It->second);
    }
    std::printf("\n");
  }
}

// One image search, not a launch: a USB Class option over two sticks whose
// volumes all lack the boot file, so every volume is tried.
void PrintUsbSearch() {
  std::vector<Measured> Rows;
  for (size_t Size : bench::UsbSearchSizes()) {
    auto Platform = std::make_unique<hostfw::Platform>();
    bench::BuildUsbSearchPlatform(*Platform, Size);
    Rows.push_back({Size, bench::MeasureUsbSearch(*Platform)});
  }
  std::printf("\n**volumes per USB stick** (one image search for a USB Class option over two sticks, no volume\n"
              "holding the boot file)\n\n| volumes per stick |");
  for (const Measured &R : Rows) std::printf(" %zu |", R.Size);
  std::printf("\n|---|");
  for (size_t i = 0; i < Rows.size(); ++i) std::printf("---:|");
  std::printf("\n| firmware calls per search |");
  for (const Measured &R : Rows) std::printf(" **%zu** |", R.Cost.Calls);
  std::printf("\n| pool high-water, bytes |");
  for (const Measured &R : Rows) std::printf(" %zu |", R.Cost.PoolPeak);
  std::printf("\n");
  for (const char *Service : {"ConnectController", "LocateDevicePath", "BlockIo.ReadBlocks", "SimpleFileSystem.OpenVolume",
                              "File.Read"}) {
    std::printf("| `%s` |", Service);
    for (const Measured &R : Rows) {
      auto It = R.Cost.PerService.find(Service);
      std::printf(" %zu |", It == R.Cost.PerService.end() ? size_t(0) : It->second);
    }
    std::printf("\n");
  }
}

int Tables() {
  std::printf("### Firmware calls per launch (simulated platform)\n");
  std::printf("\nEach column is a fresh platform and its first launch: both boot attempts (the\n"
              "recovery loader, then the Windows Boot Manager), each image returning.\n"
              "Protocol members count as calls (`File.Open`, `TokenPcd.Get32`, ...).\n");
  for (const bench::GrowthInfo &Info : bench::Growths()) PrintGrowth(Info);

  PrintUsbSearch();

  std::printf("\n### Pool (simulated platform)\n\n");
  auto Platform = std::make_unique<hostfw::Platform>();
  bench::BuildPlatform(*Platform, bench::Growth::FileSystemVolumes, 1);
  std::printf("| launches in one session | live pool after, bytes | live blocks after | high-water of the last "
              "launch, bytes | pool allocations of the last launch |\n|---:|---:|---:|---:|---:|\n");
  bench::LaunchCost Cost;
  for (size_t Launch = 1; Launch <= kSessionLaunches; ++Launch) {
    Cost = bench::MeasureLaunch(*Platform);
    if (Cost.Result != EFI_LOAD_ERROR || Cost.ImagesStarted != 2) {
      std::fprintf(stderr, "launch %zu: status 0x%llx, %zu images started\n", Launch,
                   static_cast<unsigned long long>(Cost.Result), Cost.ImagesStarted);
      return 1;
    }
    if (Launch == 1 || Launch == 2 || Launch == 10 || Launch == 100 || Launch == kSessionLaunches)
      std::printf("| %zu | %zu | %zu | %zu | %zu |\n", Launch, Cost.PoolAfter, Platform->pool.Outstanding().size(),
                  Cost.PoolPeak, Cost.Allocations);
  }
  return 0;
}

// The platform is built once whatever the count, so the difference between two runs with different
// counts comes from the launches and their measuring, not from the setup. A count of 0 is accepted
// and only prints the total.
int Launches(size_t Count) {
  auto Platform = std::make_unique<hostfw::Platform>();
  bench::BuildPlatform(*Platform, bench::Growth::FileSystemVolumes, 1);
  for (size_t i = 0; i < Count; ++i)
    if (bench::MeasureLaunch(*Platform).ImagesStarted != 2) return 1;
  std::printf("%zu launches\n", Count);
  return 0;
}

int Trace() {
  auto Platform = std::make_unique<hostfw::Platform>();
  bench::BuildPlatform(*Platform, bench::Growth::FileSystemVolumes, 1);
  // Building the platform has already logged calls, so the listing starts at the log's length
  // before the launch. MeasureLaunch counts from the same point, and its total equals the number
  // of lines printed.
  const size_t First = Platform->calls.All().size();
  const bench::LaunchCost Cost = bench::MeasureLaunch(*Platform);
  const std::vector<hostfw::ServiceCall> &Calls = Platform->calls.All();
  for (size_t i = First; i < Calls.size(); ++i) std::printf("%s %s\n", Calls[i].Service.c_str(), Calls[i].Args.c_str());
  std::printf("%zu calls, pool high-water %zu bytes\n", Cost.Calls, Cost.PoolPeak);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Without an argument the tables are printed.
  const char *Mode = argc > 1 ? argv[1] : "tables";
  if (std::strcmp(Mode, "tables") == 0) return Tables();
  // A missing count falls through to the usage text and exit code 2, which keeps it apart from the
  // 1 of a failed launch. Text that is not a number reads as 0.
  if (std::strcmp(Mode, "launches") == 0 && argc > 2) return Launches(std::strtoul(argv[2], nullptr, 10));
  if (std::strcmp(Mode, "trace") == 0) return Trace();
  std::fprintf(stderr, "usage: host_bench [tables | launches <n> | trace]\n");
  return 2;
}
