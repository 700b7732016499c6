/*
 * Exercises the element loops directly on array views, without a program around them. The cases
 * cover operand order when one side is a constant, saturation at the ends of the fixed-point
 * range, and views whose memory order differs from their index order. They also show that an
 * operation is checked when it is applied to an element, so an empty view passes with arguments
 * that stop a view of one element.
 */
#include <gtest/gtest.h>

#include "npu_kernels/tests/fixtures.hpp"
#include "npu_kernels/vector_ops_loops.hpp"

namespace halcyte {
namespace {

using namespace kernel_testing;
using Op = VectorBinaryOp;

TEST(VectorOpsLoops, ConstantSideDecidesTheOperandOrder) {
  const std::vector<std::int32_t> xs{1, 2};
  const auto x = nd::ArrayView<std::int32_t>::from_data(xs, nd::Shape{2});
  EXPECT_EQ(map_alu_i32_const_lhs(x, Op::SubFxp, 10).to_vec(), (std::vector<std::int32_t>{9, 8}));
  EXPECT_EQ(map_alu_i32_const_rhs(x, Op::SubFxp, 10).to_vec(), (std::vector<std::int32_t>{-9, -8}));
  const std::vector<std::int32_t> one{1};
  // Shift counts wrap at 32 bits: 33 acts as 1, so 1 becomes 2.
  EXPECT_EQ(
      map_alu_i32_const_rhs(nd::ArrayView<std::int32_t>::from_data(one, nd::Shape{1}), Op::LeftShift, 33).to_vec(),
      (std::vector<std::int32_t>{2}));
  const std::vector<float> fs{2.0F, -0.5F};
  const auto f = nd::ArrayView<float>::from_data(fs, nd::Shape{2});
  // The larger magnitude wins and takes the sign of the left operand. With -1.0 on the left, 2.0
  // gives -2.0; with 2.0 on the left the result stays 2.0.
  EXPECT_EQ(map_alu_f32_const_lhs(f, Op::AbsMaxF, -1.0F).to_vec(), (std::vector<float>{-2.0F, -1.0F}));
  EXPECT_EQ(map_alu_f32_const_rhs(f, Op::AbsMaxF, -1.0F).to_vec(), (std::vector<float>{2.0F, -1.0F}));
}

TEST(VectorOpsLoops, FixedPointConversionsSaturate) {
  const std::vector<float> fs{0.5F, -1.0F, 2.0F};
  // At width 0, -1.0 maps exactly to the smallest i32, while 2.0 is out of range and clamps to the
  // largest.
  EXPECT_EQ(map_fp_to_fxp(nd::ArrayView<float>::from_data(fs, nd::Shape{3}), 0).to_vec(),
            (std::vector<std::int32_t>{1073741824, -2147483647 - 1, 2147483647}));
  const std::vector<std::int32_t> xs{1073741824};
  EXPECT_EQ(map_fxp_to_fp(nd::ArrayView<std::int32_t>::from_data(xs, nd::Shape{1}), 0).to_vec(),
            (std::vector<float>{0.5F}));
}

TEST(VectorOpsLoops, TransposedViewKeepsItsShapeAndIndices) {
  const std::vector<float> fs{1, 2, 3, 4, 5, 6};
  const auto base = nd::ArrayView<float>::from_data(fs, nd::Shape{3, 2});
  const auto t = base.reversed_axes();  // 2 x 3, column-major in memory
  const nd::Array<float> out = map_alu_f32_const_rhs(t, Op::SubF, 1.0F);
  ASSERT_EQ(out.shape(), (nd::Shape{2, 3}));
  for (std::uint64_t i = 0; i < 2; ++i)
    for (std::uint64_t j = 0; j < 3; ++j) EXPECT_EQ(out.at({i, j}), t.at({i, j}) - 1.0F);
  // A strided, non-contiguous view gives a row-major result.
  const auto every_other = base.slice_axis(0, nd::Slice{0, 3, 2});
  const nd::Array<float> picked = map_unary_f32(every_other, VectorUnaryOp::NegF);
  EXPECT_EQ(picked.to_vec(), (std::vector<float>{-1, -2, -5, -6}));
  EXPECT_TRUE(picked.is_standard_layout());
}

TEST(VectorOpsLoops, EmptyViewAppliesNothingAndWrongClassStops) {
  const std::vector<float> none;
  const auto empty = nd::ArrayView<float>::from_data(none, nd::Shape{0, 3});
  // AddFxp is no f32 operation and 40 is no valid width, yet neither stops here because there is
  // no element to apply it to.
  EXPECT_EQ(map_alu_f32_const_rhs(empty, Op::AddFxp, 1.0F).shape(), (nd::Shape{0, 3}));
  EXPECT_EQ(map_fp_to_fxp(empty, 40).len(), 0U);
  const std::vector<float> one{1.0F};
  const auto x = nd::ArrayView<float>::from_data(one, nd::Shape{1});
  EXPECT_EQ(call_outcome([&] { map_alu_f32_const_rhs(x, Op::AddFxp, 1.0F); }), "panic: not supported for f32");
  const std::vector<std::int32_t> i{1};
  EXPECT_EQ(call_outcome(
                [&] { map_alu_i32_const_lhs(nd::ArrayView<std::int32_t>::from_data(i, nd::Shape{1}), Op::AddF, 1); }),
            "panic: not supported for i32");
  // Width 32 is the first one refused, and a single element is enough to reach the check.
  EXPECT_EQ(call_outcome([&] { map_fp_to_fxp(x, 32); }), "panic: assertion failed: integer_width < 32");
}

}  // namespace
}  // namespace halcyte
