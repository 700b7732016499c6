// A HAL that lacks npu_dram_alloc: it loads and works until that function is
// called.

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "device_api/raw_npu.hpp"
#include "device_api/tests_hal/sim_env.hpp"

namespace halcyte {
namespace {

TEST(HalMissingSymbol, OnlyTheCallThroughTheMissingEntryStops) {
  const auto npu = RawNpu::open(DeviceFile::from_path("/dev/npu0pe0-1"));
  EXPECT_EQ(npu->config(), tavrin_config());
  EXPECT_PANIC(npu->allocate_dram(4096), "Expected function, got error.");
  npu->program_binary(testing::program_of({}));
  std::byte byte{};
  try {
    npu->write_to_dram({&byte, 1}, HALCYTE_SIM_DRAM_FIRST_ADDRESS);
    ADD_FAILURE() << "no DRAM region was allocated";
  } catch (const HalError& error) {
    EXPECT_EQ(error.code(), HALCYTE_SIM_OUT_OF_BOUNDS);
  }
}

}  // namespace
}  // namespace halcyte
