/*
 * Runs the L1 and L2 norm reductions through the dispatcher on small tensors kept in a map under
 * numeric indices, and compares the returned elements with literals or with a model written out in
 * the test. Inputs carry data; outputs are only declared and supply the element type and
 * quantization of the result. Results are compared bit by bit where the sign of a zero or a NaN
 * matters, because ordinary float comparison cannot see it. Refusals come back as text whose
 * prefix tells an error from a panic.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/reduce/reduce_norm.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_alu/fixed_point.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Expected bytes are the sum of |code - input zero point|, rescaled by input scale over output
// scale, plus the output zero point, clamped to the type. Codes 128, 130, 125 around 128 give 0 +
// 2 + 3 = 5, and 100 with -100 gives 200, which stops at 127.
TEST(ReduceL1Arm, QuantizedLanesFromTheirTable) {
  struct Case {
    const char* what;
    Tensor input;
    ElementType out;
    std::vector<std::uint32_t> bytes;  // widened for printing
  };
  const ElementType i8_unit = ElementType::new_i8(0, 1.0);
  const ElementType u8_mid = ElementType::new_u8(128, 1.0);
  const Case cases[] = {
      {"i8 lane", plain<std::int8_t>({1, 3}, i8_unit, {-3, 4, -5}), i8_unit, {12}},
      {"i8 clamps", plain<std::int8_t>({1, 2}, i8_unit, {100, -100}), i8_unit, {127}},
      {"u8 around 128", plain<std::uint8_t>({1, 3}, u8_mid, {128, 130, 125}), ElementType::new_u8(0, 1.0), {5}},
      {"u8 at the zero point", plain<std::uint8_t>({1, 2}, u8_mid, {128, 128}), ElementType::new_u8(7, 1.0), {7}},
      // A ratio below 2^-33 has multiplier 0: the zero point alone.
      {"tiny ratio", plain<std::int8_t>({1, 2}, i8_unit, {100, -100}), ElementType::new_i8(-9, 1e11), {247}},
      {"empty axis", plain<std::int8_t>({0, 2}, i8_unit, {}), ElementType::new_i8(3, 1.0), {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TensorMap map;
    map.inner.emplace(ti(1), c.input);
    map.inner.emplace(ti(2), declared({1}, c.out));
    // For sizes [0, 2], reducing axis 1 alone would leave no lanes and so no result. Reducing both
    // axes gives one sum of nothing, which is the output zero point 3.
    const std::vector<AxisIndex> axes = c.input.shape.sizes()[0] == 0 ? axis_list({0, 1}) : axis_list({1});
    const Buffer got = calculate_operator_option(OO::ReduceL1{ti(1), ti(2), axes}, TensorMapLookup(map));
    std::vector<std::uint32_t> bytes;
    // Reading the result as unsigned bytes lets one expected type serve i8 and u8 outputs; -9
    // shows up as 247.
    for (const std::uint8_t b : elements<std::uint8_t>(got)) bytes.push_back(b);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(ReduceL1Arm, QuantizedSumsMatchTheFixedPointModel) {
  const ElementType in = ElementType::new_i8(-5, 0.07);
  const ElementType out = ElementType::new_i8(11, 0.9);
  std::vector<std::int8_t> values;
  // 97 is odd, so the 24 codes all differ and cover both signs: the first two are 13 - 128 = -115
  // and 110 - 128 = -18.
  for (int i = 0; i < 2 * 3 * 4; ++i) values.push_back(static_cast<std::int8_t>((i * 97 + 13) % 256 - 128));
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({2, 3, 4}, in, values));
  map.inner.emplace(ti(2), declared({2, 1, 1}, out));
  // Axis 2 is listed twice. By the second time it has length 1 and holds a non-negative sum, so
  // the result must equal that of axes 2 and 1 alone.
  const auto got = elements<std::int8_t>(
      calculate_operator_option(OO::ReduceL1{ti(1), ti(2), axis_list({2, 1, 2})}, TensorMapLookup(map)));
  const auto [multiplier, shift] = quantize_multiplier(0.07 / 0.9);
  std::vector<std::int8_t> expected;
  for (int a = 0; a < 2; ++a) {
    std::int32_t s = 0;
    // Subtracting the zero point -5 is the + 5, and it comes before the absolute value: code -115
    // counts as 110. Both inner axes are reduced, hence 3 * 4 = 12 elements a sum.
    for (int k = 0; k < 12; ++k) s += std::abs(values[a * 12 + k] + 5);
    // The order matters: the integer sum is rescaled first, then the zero point 11 is added, and
    // only then is the result clamped.
    expected.push_back(
        static_cast<std::int8_t>(std::clamp(multiply_by_quantized_multiplier(s, multiplier, shift) + 11, -128, 127)));
  }
  EXPECT_EQ(got, expected);
}

TEST(ReduceL1Arm, Float32ClearsSignsAndSumsInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  TensorMap map;
  map.inner.emplace(
      ti(1), plain<float>({3, 3}, ElementKind::Float32, {-1.5F, 2.0F, -0.5F, -0.0F, -0.0F, -0.0F, 1.0F, -nan, 2.0F}));
  map.inner.emplace(ti(2), declared({3, 1}, ElementKind::Float32));
  const TensorMapLookup lookup(map);
  const auto got = elements<float>(calculate_operator_option(OO::ReduceL1{ti(1), ti(2), axis_list({1, 1})}, lookup));
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[0], 4.0F);
  // Three negative zeros must sum to +0. A float comparison holds -0 and +0 equal, so the bits are
  // compared.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got[1]), 0U);
  EXPECT_TRUE(std::isnan(got[2]));
  // Nothing reduced: the absolute values, NaN with its sign bit cleared.
  const auto same = elements<float>(calculate_operator_option(OO::ReduceL1{ti(1), ti(2), axis_list({})}, lookup));
  // Element 7 is the input's -nan.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(same[7]), std::bit_cast<std::uint32_t>(nan));
  EXPECT_EQ(same[0], 1.5F);
}

TEST(ReduceL2Arm, Float32RootsOfSquaredSums) {
  const float inf = std::numeric_limits<float>::infinity();
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({6}, ElementKind::Float32,
                                        {3.0F, -0.0F, std::ldexp(1.0F, -80), std::ldexp(1.0F, 64), -7.0F,
                                         std::numeric_limits<float>::quiet_NaN()}));
  map.inner.emplace(ti(2), plain<float>({2, 2}, ElementKind::Float32, {3.0F, 4.0F, inf, -5.0F}));
  map.inner.emplace(ti(3), declared({1}, ElementKind::Float32));
  const TensorMapLookup lookup(map);
  // With no axes, each element is squared and rooted alone, within float's range: 2^-80 squares to
  // 2^-160, below the smallest subnormal 2^-149, and gives 0, while 2^64 squares to 2^128 and
  // gives infinity. Squaring in double would return the magnitudes instead.
  const auto each = elements<float>(calculate_operator_option(OO::ReduceL2{ti(1), ti(3), axis_list({})}, lookup));
  // Six elements come back although tensor 3 declares one: the length follows the input and the
  // axes.
  ASSERT_EQ(each.size(), 6U);
  EXPECT_EQ(each[0], 3.0F);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(each[1]), 0U);
  EXPECT_EQ(each[2], 0.0F);
  EXPECT_EQ(each[3], inf);
  EXPECT_EQ(each[4], 7.0F);
  EXPECT_TRUE(std::isnan(each[5]));
  // Listing axis 1 again must change nothing: [3, 4] sums to 25, the second pass covers a single
  // element, and the root is 5.
  EXPECT_EQ(elements<float>(calculate_operator_option(OO::ReduceL2{ti(2), ti(3), axis_list({1, 1})}, lookup)),
            (std::vector<float>{5.0F, inf}));
  // The columns are [3, inf] and [4, -5]; the second gives 16 + 25 = 41.
  EXPECT_EQ(elements<float>(calculate_operator_option(OO::ReduceL2{ti(2), ti(3), axis_list({0})}, lookup)),
            (std::vector<float>{inf, std::sqrt(41.0F)}));
}

TEST(ReduceL2Arm, QuantizedRootsTakeTheOutputsQuantization) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({2, 2}, ElementType::new_i8(1, 0.5), {7, 9, 1, -3}));
  // Here the norms 5 and 2 become 5 / 0.5 + 2 = 12 and 2 / 0.5 + 2 = 6.
  map.inner.emplace(ti(2), declared({2, 1}, ElementType::new_i8(2, 0.5)));
  map.inner.emplace(ti(3), declared({2, 1}, ElementType::new_i8(-4, 0.25)));
  map.inner.emplace(ti(4), plain<std::uint8_t>({1, 2}, ElementType::new_u8(0, 30.0), {3, 4}));
  map.inner.emplace(ti(5), declared({1, 1}, ElementType::new_u8(0, 1.0)));
  const TensorMapLookup lookup(map);
  // Real rows [3, 4] and [0, -2]: norms 5 and 2.
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::ReduceL2{ti(1), ti(2), axis_list({1})}, lookup)),
            (std::vector<std::int8_t>{12, 6}));
  // The same norms at scale 0.25 and zero point -4: 20 - 4 = 16 and 8 - 4 = 4.
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::ReduceL2{ti(1), ti(3), axis_list({1})}, lookup)),
            (std::vector<std::int8_t>{16, 4}));
  // 150 saturates the unsigned byte.
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(OO::ReduceL2{ti(4), ti(5), axis_list({1})}, lookup)),
            std::vector<std::uint8_t>{150});
}

TEST(ReduceNormArms, RefusalsAndAxesOutsideTheRank) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2}, ElementKind::Float32, {1.0F, 2.0F}));
  map.inner.emplace(ti(2), declared({1}, ElementKind::Float32));
  map.inner.emplace(ti(3), plain<std::int8_t>({2}, ElementType::new_i8(0, 1.0), {1, 2}));
  map.inner.emplace(ti(4), declared({1}, ElementType::new_u8(0, 1.0)));
  map.inner.emplace(ti(5), declared({1}, ElementKind::Bfloat16));
  map.inner.emplace(ti(6), declared({1}, ElementType::new_i8(0, 1.0)));
  // The bad axis follows a good one, so the whole list has to be checked.
  EXPECT_EQ(outcome(OO::ReduceL1{ti(1), ti(2), axis_list({0, 1})}, map),
            "error: ReduceL1 axis 1 is out of range for rank 1");
  EXPECT_EQ(outcome(OO::ReduceL1{ti(3), ti(6), axis_list({2})}, map),
            "error: ReduceL1 axis 2 is out of range for rank 1");
  EXPECT_EQ(outcome(OO::ReduceL2{ti(1), ti(2), axis_list({1})}, map),
            "error: ReduceL2 axis 1 is out of range for rank 1");
  EXPECT_EQ(outcome(OO::ReduceL2{ti(3), ti(6), axis_list({3})}, map),
            "error: ReduceL2 axis 3 is out of range for rank 1");
  // From here the axes are valid and the element types decide: i8 into u8, Float32 into i8, and
  // Bfloat16 end in a panic rather than an error.
  EXPECT_EQ(outcome(OO::ReduceL1{ti(3), ti(4), axis_list({0})}, map), "panic: not implemented: ReduceL1");
  EXPECT_EQ(outcome(OO::ReduceL1{ti(1), ti(6), axis_list({0})}, map), "panic: not implemented: ReduceL1");
  EXPECT_EQ(outcome(OO::ReduceL2{ti(3), ti(4), axis_list({0})}, map), "panic: not implemented: ReduceL2");
  EXPECT_EQ(outcome(OO::ReduceL2{ti(5), ti(5), axis_list({0})}, map), "panic: not implemented: ReduceL2");
  EXPECT_EQ(outcome(OO::ReduceL1{ti(9), ti(2), axis_list({0})}, map), "error: no tensor exists for 9");
  EXPECT_EQ(outcome(OO::ReduceL2{ti(1), ti(9), axis_list({0})}, map), "error: no tensor exists for 9");
}

}  // namespace
}  // namespace halcyte
