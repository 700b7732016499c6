// Run with neither NPU_GLOBAL_CONFIG_PATH nor QDX_CONFIG_PATH set.

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "npu_config/global.hpp"

namespace halcyte {
namespace {

TEST(GlobalConfigUnset, IsTheBuiltInTavrinSharedByAllThreads) {
  // Either variable can point global_config() at another configuration, and the comparisons below
  // would then fail for reasons unrelated to the code.
  if (std::getenv("NPU_GLOBAL_CONFIG_PATH") != nullptr || std::getenv("QDX_CONFIG_PATH") != nullptr) {
    GTEST_SKIP() << "the calling environment sets a configuration variable";
  }
  std::vector<const Config*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // The calls may overlap; each thread writes only its own preallocated slot, so the vector needs
  // no lock.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &global_config(); });
  for (auto& thread : threads) thread.join();
  // Comparing addresses rather than values shows that one object is shared.
  for (const Config* config : seen) EXPECT_EQ(config, seen.front());

  const Config& config = global_config();
  EXPECT_EQ(config, tavrin_config());
  EXPECT_EQ(config.architecture_id, 0u);
  EXPECT_EQ(config.num_slices, 64u);
  EXPECT_EQ(sram_access_width(), 8u);
  EXPECT_EQ(total_dram_bulk_size(), 32u * 64u);
}

}  // namespace
}  // namespace halcyte
