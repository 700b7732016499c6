// Run with NPU_GLOBAL_CONFIG_PATH=tavrin-b0 and QDX_CONFIG_PATH=ostraval.

#include <gtest/gtest.h>

#include "npu_config/global.hpp"

namespace halcyte {
namespace {

TEST(GlobalConfigBothVariables, OnlyTheFirstIsUsed) {
  EXPECT_EQ(global_config(), *config_by_name("tavrin-b0"));
  EXPECT_EQ(global_config().architecture_kind(), ArchitectureKind::TavrinB0);
  EXPECT_EQ(global_config().max_dram_access_width, 256u);
}

}  // namespace
}  // namespace halcyte
