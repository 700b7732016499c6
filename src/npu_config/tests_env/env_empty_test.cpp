// Run with NPU_GLOBAL_CONFIG_PATH set to the empty text: neither a file nor a
// name. The initialiser is run directly, since the process-wide record would
// stop the process.

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_config/global.hpp"

namespace halcyte {
namespace {

TEST(GlobalConfigEmptyVariable, InitialiserStopsWithTheWholeChain) {
  EXPECT_PANIC(load_global_config(),
               "'' is specified, but failed to load config: cannot load config by npu id.: cannot load config "
               "from a file.: : No such file or directory");
}

}  // namespace
}  // namespace halcyte
