// The quantized convolution's choice of kernel by the bound on its sums
// (quantized_conv2d_fast.cpp): without checks only where the bound proves
// that no partial sum leaves 32 bits, else the checked loop, whose errors and
// results are the plain kernel's on every run. Its kernels' own tests are in
// dot_conv_test.cpp; conv2d_test.cpp's geometries reach each of them.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "executor/arm/plan.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/conv/conv_fast.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/held_heap.hpp"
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

// The plan states what each path's call holds, and each fast call keeps
// within its kernel's record (measured on one thread): weights whose byte
// pairs fit 16 bits, so that AVX2 takes its pairs and AVX-512 its dot
// products, into pixels and into channel planes, and one row of 512
// positions whose pieces are evened. Uint8 codes about 128 are read where
// they lie; Int8 codes are flipped, over the row by the pieces' units.
TEST(QuantizedConv2dFast, ThePlanHoldsWhatEachPathHolds) {
  const ConvGeometryCase geometries[] = {
      {"1x1, one row of 512 positions, 16 channels to 70", 1, 8, 64, 16, 70, 1, 1, 1, {}},
      // Its input alone passes the allocations a plan need not state.
      {"1x1, 16 rows of 32, 256 channels to 64", 1, 16, 32, 256, 64, 1, 1, 1, {}},
      {"3x3 pad 1, 14 rows of 14, 256 channels to 256", 1, 14, 14, 256, 256, 3, 3, 1, Padding::uniform(1)},
      {"3x3 pad 1, 14 rows of 14, 256 channels to 256, stored N, C, H, W", 1, 14, 14, 256, 256, 3, 3, 1,
       Padding::uniform(1), 1, 1, 1, 1, true},
      {"3x3 stride 2, 30 rows of 30, 32 channels to 24, stored N, C, H, W", 1, 30, 30, 32, 24, 3, 3, 1,
       Padding::uniform(1), 2, 2, 1, 1, true},
      // Only the pixels it reads moved, then one row of them.
      {"1x1 stride 2, 56 rows of 56, 64 channels to 512, stored N, C, H, W",
       1,
       56,
       56,
       64,
       512,
       1,
       1,
       1,
       {},
       2,
       2,
       1,
       1,
       true},
  };
  const auto check = [](const ConvGeometryCase& g, const TensorMap& map, std::int32_t weight_zero, bool signed_codes) {
    const OperatorOption op = conv2d_op(g);
    const TensorMapLookup lookup(map);
    expect_every_path_held_as_planned(op, lookup);
    // Each fast call holds the padded input where pixels are padded or
    // planes moved (of a strided 1x1 convolution's planes, the pixels it
    // reads), and what its kernel's record states, the most that any kernel
    // the weights' zero points leave open holds; the plan's larger model
    // loop would hide a kernel's.
    const nd::Shape padded{g.n, g.h + g.padding.top + g.padding.bottom, g.w + g.padding.left + g.padding.right, g.c};
    const bool picked = g.nchw && g.padding == Padding{} && g.kh == 1 && g.kw == 1 && (g.sh > 1 || g.sw > 1);
    const std::uint64_t copied = g.padding == Padding{} && !g.nchw ? 0
                                 : picked                          ? g.n * g.out_h() * g.out_w() * g.c
                                                                   : volume_of(padded);
    const std::vector<std::int32_t> zero_points(g.o, weight_zero);
    for (const KernelIsa isa : {KernelIsa::Sse2, KernelIsa::Avx2, KernelIsa::Avx512}) {
      const KernelPathScope paths(KernelPath::Fast);
      const KernelIsaScope sets(isa);
      SCOPED_TRACE(testing::Message() << "set " << static_cast<int>(kernel_isa()));
      const std::optional<QuantizedConvScratch> record = quantized_conv2d_scratch(
          padded, nd::Shape{g.o, g.kh, g.kw, g.c}, Conv2dGeometry{{g.sh, g.sw, g.dh, g.dw}, 1},
          {.signed_codes = signed_codes, .planes_out = g.nchw, .filter_zero_points = zero_points}, kernel_isa(), 1);
      ASSERT_TRUE(record.has_value());
      expect_held_as_planned(held_heap([&] { return calculate_operator_option(op, lookup); }), copied + record->kernel,
                             0);
    }
  };
  for (const ConvGeometryCase& g : geometries) {
    SCOPED_TRACE(g.name);
    {
      SCOPED_TRACE("Uint8");
      check(g,
            conv2d_map<std::uint8_t, std::int32_t>(
                g, conv_values<std::uint8_t>(g.n * g.h * g.w * g.c, 71, 0, 255),
                conv_values<std::uint8_t>(g.o * g.kh * g.kw * g.c, 72, 64, 192),
                conv_values<std::int32_t>(g.o, 73, -4000, 4000), ElementType::new_u8(128, 0.04),
                conv_per_channel<std::uint8_t>(g.o, 128), ElementType::unit_scale_i32(), ElementType::new_u8(90, 0.5)),
            128, false);
    }
    SCOPED_TRACE("Int8");
    check(g,
          conv2d_map<std::int8_t, std::int32_t>(g, conv_values<std::int8_t>(g.n * g.h * g.w * g.c, 74, -128, 127),
                                                conv_values<std::int8_t>(g.o * g.kh * g.kw * g.c, 75, -64, 64),
                                                conv_values<std::int32_t>(g.o, 76, -4000, 4000),
                                                ElementType::new_i8(-3, 0.04), ElementType::new_i8(0, 0.02),
                                                ElementType::unit_scale_i32(), ElementType::new_i8(5, 0.5)),
          0, true);
  }
}

}  // namespace
}  // namespace halcyte
