// Run with NPU_GLOBAL_CONFIG_PATH naming a file that loads but fails
// validation. The process-wide record would stop the process, so the
// initialiser is run directly.

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_config/global.hpp"

namespace halcyte {
namespace {

TEST(GlobalConfigFailingFile, InitialiserStopsAtTheFailingCheck) {
  EXPECT_PANIC(load_global_config(), "assertion failed: self.num_slices.is_power_of_two()");
}

}  // namespace
}  // namespace halcyte
