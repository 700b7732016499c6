// Only the fallback name of the HAL on the loader's search path.

#include <gtest/gtest.h>

#include "device_api/raw_npu.hpp"
#include "device_api/tests/log_lines.hpp"

namespace halcyte {
namespace {

TEST(HalFallback, LoadsOnceAfterOneWarning) {
  testing::LogLines log(tracing::Level::Warn);
  const auto npu = RawNpu::open(DeviceFile::from_path("/dev/npu0pe0-1"));
  EXPECT_EQ(hal_type(), HalType::Sim);
  RawNpu::open(DeviceFile::from_path("/dev/npu0pe1"));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(" WARN [hal] Failed to load libhalcyte_hal.so (libhalcyte_hal.so: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("), and will attempt to load libnpu.so as a fallback")) << lines[0];
}

}  // namespace
}  // namespace halcyte
