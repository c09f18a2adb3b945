#include "fuzz/fuzz_platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {
namespace {

// hostfw reports misuse through GoogleTest; outside a test run such a report
// would only be printed, so it is turned into a crash.
class AbortOnFailure : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult &result) override {
    if (!result.failed()) return;
    std::fprintf(stderr, "hostfw: %s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                 result.message());
    std::abort();
  }
};

}  // namespace

void Require(bool condition, const char *what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

FuzzPlatform::FuzzPlatform() {
  platform.AttachDriver();
  platform.pool.PoisonFreedBlocks();
}

FuzzPlatform::~FuzzPlatform() { platform.pool.CheckOutstanding(); }

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  ::testing::UnitTest::GetInstance()->listeners().Append(new fuzz::AbortOnFailure);
  return 0;
}
