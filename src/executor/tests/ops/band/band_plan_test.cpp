// The band operators' plans against the budget: real layers pass; a padding
// that moves the windows off a band, a pooling's columns computed past the
// ones the output keeps, and a padding near 2^40 are refused, naming the
// kind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/band/band_conv_op.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;
using L = AxisLabel;

// N, Ho bands, Co = 1, H, W, C aligned to 4; declared only.
Tensor declared_bands(std::uint64_t bands, std::uint64_t h, std::uint64_t w, std::uint64_t c, ElementType type) {
  // The 3 counts the leading partition axes N, Ho and Co. The 4 is the alignment of the last axis,
  // so a C of 3 takes 4 stored cells per position.
  return Tensor(TensorShape(LoweredActivationShape{
                    AxisSizeMap{{L::N, 1}, {L::Ho, bands}, {L::Co, 1}, {L::H, h}, {L::W, w}, {L::C, c}}, 3, 4}),
                std::move(type));
}

// Ids 1 and 2 must match the keys under which the pooling rows declare their input and output.
// Padding goes on the columns alone, so the output rows follow from the band itself: 14 rows under
// a kernel of 3 and a stride of 2 give (14 - 3) / 2 + 1 = 6.
OO::LowLevelMaxPool2d band_pool(HeightWidth kernel, HeightWidth stride, std::uint64_t left, std::uint64_t right) {
  OO::LowLevelMaxPool2d op;
  op.input = ti(1);
  op.output = ti(2);
  op.original_filter_shape = LabeledShape::nhwc(1, kernel.height, kernel.width, 1);
  op.horizontal_padding = {left, right};
  op.stride = stride;
  op.dilation = HeightWidth::ones();
  return op;
}

// The 4 x 3 x 2 x 2 filter's window.
template <typename Op>
Op band_convolution(std::uint64_t left, std::uint64_t right) {
  // The sizes read as 4 outputs, a 2 x 2 kernel and 3 inputs, with the kernel in the middle
  // instead of at the end.
  return band_conv_op<Op>(left, right, LabeledShape::nhwc(4, 2, 2, 3));
}

TEST(BandPlans, HoldTheWindowsToTheBandsAndTheKeptColumns) {
  // The bias scale 0.25 is the product of the 0.5 input scale and the 0.5 filter scale, the scale
  // in which a quantized convolution accumulates.
  const ElementType i8 = ElementType::new_i8(0, 0.5), i32 = ElementType::new_i32(0.25);
  const Tensor filter(TensorShape(shape_fixtures::lowered_filter_4x3x2x2()), i8);
  const Tensor bias = declared({4}, i32);
  // Used as left padding by the plain convolution and as right padding by the depthwise one. Their
  // tensors stay as in the accepted rows, so the padding alone causes the refusal.
  const std::uint64_t huge = std::uint64_t{1} << 40;
  // Each row has the same 8 GIB budget, so the window geometry decides the outcome. The padded
  // pooling sees 4 + 2 * 4096 = 8196 columns and yields 8196 - 64 + 1 = 8133. The one that keeps a
  // single column has 65536 - 64 + 1 = 65473 window positions.
  const std::vector<BudgetRow> rows = {
      {"a 3 x 3 pooling of stride 2 over 8 bands of 14 x 112 x 64",
       band_pool({3, 3}, {2, 2}, 1, 1),
       {{1, declared_bands(8, 14, 112, 64, F32)}, {2, declared_bands(8, 6, 56, 64, F32)}},
       "",
       8 * GIB},
      {"a pooling over a whole band of 512 x 512",
       band_pool({512, 512}, {1, 1}, 0, 0),
       {{1, declared_bands(8, 512, 512, 4, F32)}, {2, declared_bands(8, 1, 1, 4, F32)}},
       "",
       8 * GIB},
      {"a pooling padded by 4096 columns around 4",
       band_pool({1, 64}, {1, 1}, 4096, 4096),
       {{1, declared_bands(8, 4, 4, 64, F32)}, {2, declared_bands(8, 4, 8133, 64, F32)}},
       PAST_WORK,
       8 * GIB},
      {"a pooling of 65473 columns of which the output keeps 1",
       band_pool({4, 64}, {1, 1}, 0, 0),
       {{1, declared_bands(8, 4, 65536, 8, F32)}, {2, declared_bands(8, 1, 1, 8, F32)}},
       PAST_WORK,
       8 * GIB},
      {"a 2 x 2 convolution over 8 bands of 16 x 64",
       band_convolution<OO::LowLevelConv2d>(0, 0),
       {{1, declared_bands(8, 16, 64, 3, i8)},
        {2, filter.clone()},
        {3, bias.clone()},
        {4, declared_bands(8, 15, 63, 4, i8)}},
       "",
       8 * GIB},
      {"a convolution padded by 2^40 columns",
       band_convolution<OO::LowLevelConv2d>(huge, 0),
       {{1, declared_bands(8, 16, 64, 3, i8)},
        {2, filter.clone()},
        {3, bias.clone()},
        {4, declared_bands(8, 15, 63, 4, i8)}},
       PAST_WORK,
       8 * GIB},
      {"a depthwise 2 x 2 convolution over 8 bands of 16 x 64",
       band_convolution<OO::LowLevelDepthwiseConv2d>(0, 0),
       {{1, declared_bands(8, 16, 64, 4, i8)},
        {2, filter.clone()},
        {3, bias.clone()},
        {4, declared_bands(8, 15, 63, 4, i8)}},
       "",
       8 * GIB},
      {"a depthwise convolution padded by 2^40 columns",
       band_convolution<OO::LowLevelDepthwiseConv2d>(0, huge),
       {{1, declared_bands(8, 16, 64, 4, i8)},
        {2, filter.clone()},
        {3, bias.clone()},
        {4, declared_bands(8, 15, 63, 4, i8)}},
       PAST_WORK,
       8 * GIB},
  };
  expect_budget_rows(rows, Fragment::Leading);
}

}  // namespace
}  // namespace halcyte
