// Run with NPU_GLOBAL_CONFIG_PATH naming a file that loads but fails
// validation. Uncaught, the process-wide record would stop the process: the
// tests catch its panic as a task boundary would.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/testing.hpp"
#include "npu_config/global.hpp"

namespace halcyte {
namespace {

TEST(GlobalConfigFailingFile, InitialiserStopsAtTheFailingCheck) {
  EXPECT_PANIC(load_global_config(), "assertion failed: self.num_slices.is_power_of_two()");
}

TEST(GlobalConfigFailingFile, AFailedLoadIsNeverRetried) {
  // A task boundary catches the panic; a later call must fail the same way,
  // even when the environment would now give a valid configuration.
  const std::string text = "assertion failed: self.num_slices.is_power_of_two()";
  EXPECT_PANIC(global_config(), text);
  ASSERT_EQ(::setenv("NPU_GLOBAL_CONFIG_PATH", "tavrin", 1), 0);
  EXPECT_PANIC(global_config(), text);
  EXPECT_PANIC(sram_access_width(), text);
}

}  // namespace
}  // namespace halcyte
