// Run with NPU_GLOBAL_CONFIG_PATH=OSTRAVAL (a built-in name in capitals).

#include <gtest/gtest.h>

#include "npu_config/global.hpp"

namespace halcyte {
namespace {

TEST(GlobalConfigBuiltinName, IsTheNamedBuiltIn) {
  const Config& config = global_config();
  EXPECT_EQ(config, *config_by_name("ostraval"));
  EXPECT_EQ(config.architecture_kind(), ArchitectureKind::Ostraval);
  EXPECT_EQ(&global_config(), &config);
  EXPECT_EQ(sram_access_width(), 8u);
  EXPECT_EQ(total_dram_bulk_size(), 8u * 64u);
}

}  // namespace
}  // namespace halcyte
