// The fixture every host test of driver code derives from: a fresh platform
// per test, and at the end a check that the test left no allocation behind
// that it did not name (platform.Keep / ExpectOutstanding) and a TPL left raised.
#pragma once

#include <gtest/gtest.h>

#include "core/services.h"  // the driver's module-wide references tests read
#include "hostfw/platform.h"

namespace hostfw {

class PlatformTest : public ::testing::Test {
 protected:
  // A fixture that overrides TearDown calls PlatformTest::TearDown() too.
  void TearDown() override;

  Platform platform;
};

}  // namespace hostfw
