/*
 * Checks how real scales become fixed-point records: a 32-bit multiplier read as a fraction of
 * 2^31, plus a power-of-two shift. Whole records are compared, so a change in field order or
 * rounding shows up here. The `create` functions also guard their input, and the panic cases pin
 * down the message texts.
 */
#include "npu_alu/requant_params.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {
namespace {

TEST(AluRequantParams, RecordsFromScales) {
  // Equal scales give a ratio of 1.0, stored as 0.5 x 2^1: multiplier 2^30, shift 1.
  // Multiplication takes 0.5 x 0.5 / 0.25 = 1, while division takes 0.5 / (0.5 x 0.25) = 4 = 0.5 x
  // 2^3, hence shift 3.
  EXPECT_EQ(UnaryRequantParams::create(3, -4, 0.1, 0.1), (UnaryRequantParams{3, -4, 1 << 30, 1}));
  EXPECT_EQ(MulRequantParams::create(1, 2, 3, 0.5, 0.5, 0.25), (MulRequantParams{1, 2, 3, 1 << 30, 1}));
  EXPECT_EQ(DivRequantParams::create(1, 2, 3, 0.5, 0.5, 0.25), (DivRequantParams{1, 2, 3, 1 << 30, 3}));
  EXPECT_EQ(MulFloatParams::create(1, 2, 3, 0.5, 0.5, 0.25), (MulFloatParams{1.0, 1, 2, 3}));
  EXPECT_EQ(DivRequantParams::create(0, 0, 0, 0.1, 0.1, 0.1).shift, 4);
}

TEST(AluRequantParams, ConvolutionRecord) {
  const std::vector<double> scales = {0.5, 0.0, 0.25};
  const ConvRequantParams p = ConvRequantParams::create(scales, 7, {1, 2, 3}, -5, 2.0, 1.0);
  // One entry per scale, after the factor 2.0 / 1.0: 0.5 becomes 1.0 (shift 1), 0.25 becomes 0.5
  // (shift 0), and a zero scale is stored as 0 with shift 0.
  EXPECT_EQ(p.multipliers, (std::vector<std::int32_t>{1 << 30, 0, 1 << 30}));
  EXPECT_EQ(p.shifts, (std::vector<std::int8_t>{1, 0, 0}));
  EXPECT_EQ(p.filter_zero_points, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(p.setting, 0u);
  EXPECT_EQ(p.input_zero_point, 7);
  EXPECT_EQ(p.output_zero_point, -5);
  const ConvRequantParams q = p.with_setting(42);
  EXPECT_EQ(q.setting, 42u);
  EXPECT_EQ(q.with_setting(0), p);
  const ConvRequantParams empty = ConvRequantParams::create({}, 0, {}, 0, 1.0, 1.0);
  EXPECT_TRUE(empty.multipliers.empty());
  EXPECT_TRUE(empty.shifts.empty());
  const std::vector<double> negative = {0.5, -0.5};
  EXPECT_PANIC(ConvRequantParams::create(negative, 0, {}, 0, 1.0, 1.0), "assertion failed: input_product_scale >= 0.");
  // NaN fails every ordered comparison, so the `>= 0.` assertion stops it as well.
  const std::vector<double> nan = {std::numeric_limits<double>::quiet_NaN()};
  EXPECT_PANIC(ConvRequantParams::create(nan, 0, {}, 0, 1.0, 1.0), "assertion failed: input_product_scale >= 0.");
}

TEST(AluRequantParams, AdditionAndSubtractionRecords) {
  const AddRequantParams add = AddRequantParams::create(1, 2, 3, 0.5, 0.25, 1.0);
  // The right side is stored relative to twice the left scale: 0.25 / (2 x 0.5) = 0.25 = 0.5 x
  // 2^-1. The output factor is 2 x 0.5 / 1.0 divided by 2^20, which undoes the left shift of 20
  // and gives shift -19.
  EXPECT_EQ(add, (AddRequantParams{1 << 30, 1 << 30, 1, 2, 3, -1, -19, 20}));
  const AddRequantParams sub = AddRequantParams::create_sub(1, 2, 3, false, 0.5, 0.25, 1.0);
  EXPECT_EQ(sub.rhs_multiplier, -(1 << 30));
  EXPECT_EQ(sub.rhs_shift, -1);
  EXPECT_EQ(sub.output_multiplier, 1 << 30);
  // Negating both multipliers yields rhs - lhs while the larger scale stays on the left.
  const AddRequantParams swapped = AddRequantParams::create_sub(1, 2, 3, true, 0.5, 0.25, 1.0);
  EXPECT_LT(swapped.rhs_multiplier, 0);
  EXPECT_LT(swapped.output_multiplier, 0);
  EXPECT_EQ(AddRequantParams::create(0, 0, 0, 0.02, 0.02, 0.04).rhs_shift, 0);
  const AddRequantParams example = AddRequantParams::create(0, 0, 0, 0.02, 0.01, 0.04);
  EXPECT_EQ(example.rhs_multiplier, 1073741824);
  EXPECT_EQ(example.rhs_shift, -1);
  EXPECT_EQ(example.output_multiplier, 1073741824);
  EXPECT_EQ(example.output_shift, -19);
  EXPECT_PANIC(AddRequantParams::create(0, 0, 0, 0.25, 0.5, 1.0),
               "`lhs_scale(0.25)` should be greater than or equal to `rhs_scale(0.5)`.");
  EXPECT_PANIC(AddRequantParams::create_sub(0, 0, 0, false, std::numeric_limits<double>::quiet_NaN(), 0.5, 1.0),
               "`lhs_scale(NaN)` should be greater than or equal to `rhs_scale(0.5)`.");
}

}  // namespace
}  // namespace halcyte
