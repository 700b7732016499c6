// The DepthwiseConv2d operator's checks (depthwise.cpp): its errors before
// any kernel runs, and the types it does not take.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "executor/ops/conv/conv2d.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/conv/conv_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Each case spoils one thing in operands that otherwise fit together, and compares the whole
// outcome text, prefix included, so rewording a message in the operator breaks this test.
TEST(Depthwise, FailuresAreErrorsAndOtherTypesStop) {
  // With no padding and unit strides, the counts below follow from this shape: 1 * 3 * 3 * 4 = 36
  // inputs, 2 * 2 * 4 = 16 weights and 4 biases.
  const ConvGeometryCase g{"", 1, 3, 3, 4, 4, 2, 2, 4, {}};
  const ElementType f32(ElementKind::Float32), i8 = ElementType::new_i8(0, 0.1), i32 = ElementType::unit_scale_i32();
  const auto f = [](std::size_t n) { return std::vector<float>(n, 1.0f); };
  const auto q = [](std::size_t n) { return std::vector<std::int8_t>(n, 1); };
  // Kernels for two channels against four.
  TensorMap map = depthwise_map<float, float>(g, f(36), f(16), f(4), f32, f32, f32, f32);
  // Swapping the filter after the map is built leaves the input and bias at four channels, so the
  // kernel count alone disagrees: 2 * 2 * 2 = 8 weights.
  map.inner.at(ti(2)) =
      Tensor::with_buffer(TensorShape(labeled_shape_4d_chwn(1, 2, 2, 2)), f32, Buffer::from_vec(f(8)));
  EXPECT_EQ(outcome(depthwise_op(g), map), "error: filter depth(2) is not equal to input depth(4).");
  TensorMap qmap =
      depthwise_map<std::int8_t, std::int32_t>(g, q(36), q(16), std::vector<std::int32_t>(4), i8, i8, i32, i8);
  qmap.inner.at(ti(2)) =
      Tensor::with_buffer(TensorShape(labeled_shape_4d_chwn(1, 2, 2, 2)), i8, Buffer::from_vec(q(8)));
  // The same mismatch is worded differently for quantized operands than for float ones, so both
  // texts are held.
  EXPECT_EQ(outcome(depthwise_op(g), qmap), "error: depthwise filter has 2 kernels for 4 channels");
  // A short bias and a kernel past the padded input.
  EXPECT_EQ(outcome(depthwise_op(g), depthwise_map<float, float>(g, f(36), f(16), f(3), f32, f32, f32, f32)),
            "error: bias length(3) is below channels(4)");
  ConvGeometryCase wide = g;
  // Two taps at dilation 3 span (2 - 1) * 3 + 1 = 4 columns against 3 of input; the height still
  // fits, so the error names the width.
  wide.dw = 3;
  EXPECT_EQ(outcome(depthwise_op(wide), depthwise_map<float, float>(wide, f(36), f(16), f(4), f32, f32, f32, f32)),
            "error: width: padded input(3) is smaller than the dilated kernel(2 with dilation 3)");
  ConvGeometryCase still = g;
  // Only the vertical stride is zero, yet the message lists kernel, stride and dilation together.
  still.sh = 0;
  EXPECT_EQ(outcome(depthwise_op(still), depthwise_map<std::int8_t, std::int32_t>(
                                             still, q(36), q(16), std::vector<std::int32_t>(4), i8, i8, i32, i8)),
            "error: height: kernel(2), stride(0) and dilation(1) should be at least 1");
  // The shapes all fit here; float operands with an Int32 bias are a mix of types that ends in a
  // panic, not an error.
  EXPECT_EQ(outcome(depthwise_op(g), depthwise_map<float, std::int32_t>(g, f(36), f(16), std::vector<std::int32_t>(4),
                                                                        f32, f32, i32, f32)),
            "panic: not implemented: DepthwiseConv2d");
}

}  // namespace
}  // namespace halcyte
