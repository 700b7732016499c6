// Run with NPU_GLOBAL_CONFIG_PATH naming the small overlay fixture.

#include <gtest/gtest.h>

#include "npu_config/global.hpp"

namespace halcyte {
namespace {

TEST(GlobalConfigFile, IsTheFileLaidOverTavrin) {
  Config expected = tavrin_config();
  expected.num_slices = 128;
  EXPECT_EQ(global_config(), expected);
  EXPECT_EQ(total_dram_bulk_size(), 32u * 128u);
}

}  // namespace
}  // namespace halcyte
