#include "hostfw/platform_test.h"

namespace hostfw {

void PlatformTest::TearDown() {
  platform.pool.CheckOutstanding();
  // A reset ends the call wherever it was, so a raised TPL is no fault then.
  if (platform.resets.empty()) EXPECT_EQ(platform.tpl.Current(), TPL_APPLICATION) << "TPL left raised at the end";
}

}  // namespace hostfw
