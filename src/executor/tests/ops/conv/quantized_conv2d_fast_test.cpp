// The quantized convolution's choice of kernel by the bound on its sums
// (quantized_conv2d_fast.cpp): without checks only where the bound proves
// that no partial sum leaves 32 bits, else the checked loop, whose errors and
// results are the plain kernel's on every run. Its kernels' own tests are in
// dot_conv_test.cpp; conv2d_test.cpp's geometries reach each of them.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "executor/tests/ops/conv/conv_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// One output over one pixel, and over a row of eight, which the pixel
// lanes take where the set has no dot products.
TEST(QuantizedConv2dFast, QuantizedFailuresOfZeroPointsAndSums) {
  for (const std::uint64_t width : {1, 8}) {
    SCOPED_TRACE(width);
    for_each_kernel_run([width] {
      const ConvGeometryCase g{"", 1, 1, width, 2, 1, 1, 1, 1, {}};
      const auto run = [&g](ElementType in_type, std::int32_t bias, const std::vector<std::int8_t>& pixel) {
        std::vector<std::int8_t> x;
        for (std::uint64_t i = 0; i < g.w; ++i) x.insert(x.end(), pixel.begin(), pixel.end());
        const TensorMap map =
            conv2d_map<std::int8_t, std::int32_t>(g, x, {127, 127}, {bias}, in_type, ElementType::new_i8(-128, 1.0),
                                                  ElementType::unit_scale_i32(), ElementType::new_i8(0, 1.0));
        try {
          const std::vector<std::int8_t> out =
              elements<std::int8_t>(calculate_operator_option(conv2d_op(g), TensorMapLookup(map)));
          for (const std::int8_t v : out)
            if (v != out[0]) return std::string("pixels apart");
          return std::to_string(out[0]);
        } catch (const Error& e) {
          return std::string("error: ") + e.what();
        }
      };
      EXPECT_EQ(run(ElementType::new_i8(128, 1.0), 0, {0, 0}),
                "error: out of range integral type conversion attempted");
      // (127 + 128) * 255 * 2 = 130050 under a bias that leaves 2^31 by one.
      const std::int32_t edge = std::numeric_limits<std::int32_t>::max() - 130050;
      EXPECT_EQ(run(ElementType::new_i8(-128, 1.0), edge, {127, 127}), "127");
      EXPECT_EQ(run(ElementType::new_i8(-128, 1.0), edge + 1, {127, 127}),
                "error: overflow occurred during accumulation, bias: " + std::to_string(edge + 1));
      // The bound no longer proves the sums safe, but none leaves 32 bits: the
      // checked loop gives the same result.
      EXPECT_EQ(run(ElementType::new_i8(-128, 1.0), edge + 1, {127, -128}), "127");
    });
  }
}

TEST(QuantizedConv2dFast, TheFirstOverflowInRowMajorOrderIsReported) {
  // Three pixels of two channels, all weights 255 after their zero point:
  // pixel 0 adds nothing, pixel 1 adds 2 * 128 * 255, pixel 2 adds
  // 2 * 255 * 255. Channel 1 leaves 32 bits at pixel 1 and channel 0 only at
  // pixel 2, so a walk by channel would name the other bias.
  const std::int32_t max = std::numeric_limits<std::int32_t>::max();
  const std::int32_t b0 = max - 130050 + 1, b1 = max - 65280 + 1;
  const ConvGeometryCase g{"", 1, 1, 3, 2, 2, 1, 1, 1, {}};
  const ElementType i8_in = ElementType::new_i8(-128, 1.0);
  const TensorMap map = conv2d_map<std::int8_t, std::int32_t>(
      g, {-128, -128, 0, 0, 127, 127}, {127, 127, 127, 127}, {b0, b1}, i8_in, ElementType::new_i8(-128, 1.0),
      ElementType::unit_scale_i32(), ElementType::new_i8(0, 1.0));
  for_each_kernel_run([&] {
    EXPECT_EQ(outcome(conv2d_op(g), map), "error: overflow occurred during accumulation, bias: " + std::to_string(b1));
  });
}

}  // namespace
}  // namespace halcyte
