// The float depthwise convolution's fast path
// (depthwise_conv2d_float_fast.cpp) against the grouped plain loop, through
// the DepthwiseConv2d operator on every kernel run, with its quantized form
// (the plain kernel on every path) beside it. Its choice of the plain sum of
// products is held to in conv2d_float_fast_test.cpp.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/small_types.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "executor/tests/ops/conv/conv_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// The float and quantized forms of one geometry against the grouped
// reference.
void expect_depthwise_geometry(ConvGeometryCase g) {
  SCOPED_TRACE(g.name);
  g.o = g.c;
  g.groups = g.c;  // one channel per group in the shared index walk
  const std::uint64_t in_len = g.n * g.h * g.w * g.c, k_len = g.kh * g.kw * g.c;
  const auto run_float = [&]<typename T>(ElementType type) {
    const FloatOperands<T> operands(g, 21, true);
    const std::vector<T>&in = operands.in, &k = operands.filter, &b = operands.bias;
    const TensorMap map = depthwise_map<T, T>(g, in, k, b, type, type, type, type);
    std::vector<T> want = reference_float_conv(g, in, depthwise_as_grouped(g, k), b);
    if (g.nchw) want = conv_to_nchw(want, g.n, g.out_h(), g.out_w(), g.c);
    const std::vector<T> got = elements<T>(calculate_operator_option(depthwise_op(g), TensorMapLookup(map)));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(T)));
  };
  const auto run_quantized = [&]<typename T>(ElementType it, ElementType ft, ElementType ot) {
    const int lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    const auto in = conv_values<T>(in_len, 24, lo, hi), k = conv_values<T>(k_len, 25, lo, hi);
    const auto b = conv_values<std::int32_t>(g.c, 26, -5000, 5000);
    const TensorMap map = depthwise_map<T, std::int32_t>(g, in, k, b, it, ft, ElementType::unit_scale_i32(), ot);
    std::vector<T> want = reference_quantized_conv(g, in, depthwise_as_grouped(g, k), b, it, ft, ot);
    if (g.nchw) want = conv_to_nchw(want, g.n, g.out_h(), g.out_w(), g.c);
    EXPECT_EQ(elements<T>(calculate_operator_option(depthwise_op(g), TensorMapLookup(map))), want);
  };
  run_float.template operator()<float>(ElementType(ElementKind::Float32));
  run_float.template operator()<bf16>(ElementType(ElementKind::Bfloat16));
  run_quantized.template operator()<std::int8_t>(ElementType::new_i8(4, 0.03), ElementType::new_i8(-1, 0.02),
                                                 ElementType::new_i8(-6, 0.3));
  run_quantized.template operator()<std::uint8_t>(
      ElementType::new_u8(128, 0.04), conv_per_channel<std::uint8_t>(g.c, 125), ElementType::new_u8(90, 0.5));
}

TEST(DepthwiseConv2dFloatFast, EveryGeometryMatchesThePlainLoopBitForBit) {
  for_each_kernel_run([] {
    for (const ConvGeometryCase& g : CONV_GEOMETRIES) expect_depthwise_geometry(g);
  });
}

// The depthwise fast path reads the input where it lies, skipping the taps
// in the padding, in runs of output pixels whose windows lie inside and
// in blocks of channels with the last one partly filled.
TEST(DepthwiseConv2dFloatFast, PaddingEdgesPixelRunsAndChannelTailsMatchThePlainLoop) {
  const ConvGeometryCase geometries[] = {
      {"33 channels, 21 columns, padding 1", 1, 5, 21, 33, 33, 3, 3, 1, Padding::uniform(1)},
      {"17 channels, stride 2, uneven padding", 2, 9, 19, 17, 17, 3, 3, 1, {2, 1, 1, 2}, 2, 2},
      {"dilation 3: taps past both edges", 1, 6, 12, 20, 20, 3, 3, 1, Padding::uniform(3), 1, 1, 3, 3},
      {"a kernel wider than the input", 1, 3, 4, 16, 16, 2, 7, 1, {0, 3, 0, 3}},
      {"no padding, 24 columns", 1, 4, 24, 8, 8, 3, 3, 1, {}},
      {"stride 2, dilation 2, 40 columns: several whole runs", 1, 7, 40, 16, 16, 3, 3, 1, Padding::uniform(2), 2, 2, 2,
       2},
      {"±0, ±inf, NaN, -0.0 bias over 19 channels", 1, 6, 18, 19, 19, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1, false,
       ConvValues::Specials},
      // Windows three taps across read each input pixel once for all their
      // taps, in runs of 8, 4 and 2 pixels before the lone ones.
      {"three taps across, 16 columns: runs of 8, 4 and 2", 1, 5, 16, 24, 24, 3, 3, 1, Padding::uniform(1)},
      {"three taps across, stride 2, 31 columns: runs of 8, 4 and 2", 2, 7, 31, 16, 16, 3, 3, 1, Padding::uniform(1), 2,
       2},
      {"three taps across, 37 channels: whole blocks of lanes and a masked tail", 1, 4, 16, 37, 37, 3, 3, 1,
       Padding::uniform(1)},
      // A zero input under an infinite weight adds nothing, where its
      // product would be NaN.
      {"zero inputs under infinite weights, three taps, 21 channels", 1, 5, 20, 21, 21, 3, 3, 1, Padding::uniform(1), 1,
       1, 1, 1, false, ConvValues::InfiniteWeight},
      {"zero inputs under infinite weights, three taps at stride 2", 1, 5, 31, 21, 21, 3, 3, 1, Padding::uniform(1), 2,
       2, 1, 1, false, ConvValues::InfiniteWeight},
      {"±0, ±inf, NaN over runs of 8, 4 and 2 of three taps", 1, 5, 16, 16, 16, 3, 3, 1, Padding::uniform(1), 1, 1, 1,
       1, false, ConvValues::Specials},
      {"±0, ±inf, NaN over stride 2 runs of 8, 4 and 2",
       1,
       6,
       31,
       8,
       8,
       3,
       3,
       1,
       {1, 0, 1, 0},
       2,
       2,
       1,
       1,
       false,
       ConvValues::Specials},
  };
  for_each_kernel_run([&] {
    for (const ConvGeometryCase& g : geometries) expect_depthwise_geometry(g);
  });
}

}  // namespace
}  // namespace halcyte
