/*
 * Checks how the scales of two operands and a result become the fixed-point multipliers and shifts
 * of quantized add, subtract and divide. Distinct zero points reveal when the operands have
 * changed places.
 */
#include "npu_ir_common/quantized_op_params.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {
namespace {

TEST(QuantizedOpParams, AdditionPutsTheLargerScaleFirst) {
  const ElementType half = ElementType::new_i8(1, 0.5);
  const ElementType quarter = ElementType::new_i8(2, 0.25);
  const ElementType out = ElementType::new_i8(3, 1.0);
  const AddRequantParams straight = quantized_add_params(half, quarter, out);
  EXPECT_EQ(straight, AddRequantParams::create(1, 2, 3, 0.5, 0.25, 1.0));
  // Read as a fraction of 2^31, 1 << 30 is 0.5, and the shift of -1 makes it 0.25, which is 0.25 /
  // (2 * 0.5).
  EXPECT_EQ(straight.rhs_multiplier, 1 << 30);
  EXPECT_EQ(straight.rhs_shift, -1);
  EXPECT_EQ(straight.output_shift, -19);
  EXPECT_EQ(quantized_add_params(quarter, half, out), straight);
  const ElementType other_half = ElementType::new_i8(9, 0.5);
  EXPECT_EQ(quantized_add_params(other_half, half, out).lhs_zero_point, 9);  // equal scales keep the order
}

TEST(QuantizedOpParams, SubtractionNegatesWhenExchanged) {
  const ElementType half = ElementType::new_u8(1, 0.5);
  const ElementType quarter = ElementType::new_u8(2, 0.25);
  const ElementType out = ElementType::new_u8(3, 1.0);
  const AddRequantParams straight = quantized_sub_params(half, quarter, out);
  EXPECT_EQ(straight.rhs_multiplier, -(1 << 30));
  EXPECT_GT(straight.output_multiplier, 0);
  // quarter - half is computed as -(half - quarter), so the zero points come back as 1, 2 and the
  // output multiplier carries the minus sign.
  const AddRequantParams exchanged = quantized_sub_params(quarter, half, out);
  EXPECT_EQ(exchanged, AddRequantParams::create_sub(1, 2, 3, true, 0.5, 0.25, 1.0));
  EXPECT_LT(exchanged.rhs_multiplier, 0);
  EXPECT_LT(exchanged.output_multiplier, 0);
}

TEST(QuantizedOpParams, DivisionKeepsTheOrder) {
  const ElementType lhs = ElementType::new_i8(1, 0.5);
  const ElementType rhs = ElementType::new_i8(2, 0.5);
  const ElementType out = ElementType::new_i8(3, 0.25);
  // 0.5 / (0.5 * 0.25) is 4, held as 0.5 * 2^3.
  EXPECT_EQ(quantized_div_params(lhs, rhs, out), (DivRequantParams{1, 2, 3, 1 << 30, 3}));
}

}  // namespace
}  // namespace halcyte
