/*
 * Checks the fixed-point reciprocal and inverse square root, in their plain and hardware forms,
 * and the saturating lane sums. Tables pin exact multiplier and shift pairs, while a sweep over 1
 * to 65535 turns the pairs back into real numbers through reciprocal_value and bounds the error.
 * The shift changes sign between functions: the reciprocal forms return a right shift, whereas the
 * selectors return the left shift that multiply_by_quantized_multiplier takes.
 */
#include "npu_alu/reciprocal.hpp"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/tests/fixtures.hpp"

namespace halcyte {
namespace {

using alu_fixtures::I32_MAX;

using Pair = std::pair<std::int32_t, std::int32_t>;

TEST(AluReciprocal, FixedPointExamples) {
  // The input stands for x * 2^(bits - 31) and the pair (m, s) for m * 2^(-31 - s). So 2^19 with
  // 12 bits means 1 and gives s 0, while 2^30 with 0 bits means 0.5, whose reciprocal 2 needs s
  // -1.
  const struct {
    std::int32_t x, bits;
    Pair expected;
  } cases[] = {{1, 31, {I32_MAX, 0}},       {2, 31, {I32_MAX, 1}},
               {3, 31, {1431655762, 1}},    {-3, 31, {-1431655762, 1}},
               {7, 31, {1227133516, 2}},    {100, 31, {1374389534, 6}},
               {255, 31, {1077952580, 7}},  {1 << 20, 31, {I32_MAX, 20}},
               {1 << 30, 0, {I32_MAX, -1}}, {-2147483647 - 1, 0, {-I32_MAX, 0}},
               {1 << 19, 12, {I32_MAX, 0}}, {1 << 20, 12, {I32_MAX, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " " << c.bits);
    EXPECT_EQ(reciprocal_quantized(c.x, c.bits), c.expected);
  }
  EXPECT_THROW(
      {
        try {
          reciprocal_quantized(0, 31);
        } catch (const ReciprocalError& e) {
          EXPECT_EQ(e.message(), "x should be nonzero");
          // Rethrowing lets the outer EXPECT_THROW check the exception type after the message has
          // been compared here.
          throw;
        }
      },
      ReciprocalError);
  EXPECT_THROW(reciprocal_quantized_hw(0, 31, ArchitectureKind::TavrinB0), ReciprocalError);
}

TEST(AluReciprocal, InverseSquareRootExamples) {
  const struct {
    std::int32_t input;
    Pair expected;
  } cases[] = {{0, {I32_MAX, 0}},           {1, {I32_MAX, 0}},           {2, {1518498372, 0}},
               {4, {1073741828, 0}},        {16, {536870914, 0}},        {100, {214748363, 0}},
               {1 << 28, {268435457, -11}}, {1 << 29, {379624593, -12}}, {1 << 30, {268435457, -12}},
               {I32_MAX, {189812531, -12}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // With -1 the second number is a left shift: for 2^28 the pair stands for 268435457 * 2^(-31 -
    // 11), about 2^-14. Inputs 0 and 1 share one result, so 0 is no error here.
    EXPECT_EQ(inv_sqrt_quantized_multiplier(c.input, -1), c.expected);
    const Pair positive = inv_sqrt_quantized_multiplier(c.input, 1);
    EXPECT_EQ(positive.first, c.expected.first);
    // The sign argument flips the shift and leaves the multiplier alone. Only the last four rows
    // have a nonzero shift and can show it.
    EXPECT_EQ(positive.second, -c.expected.second);
  }
  EXPECT_PANIC(inv_sqrt_quantized_multiplier(-1, -1), "assertion failed: input >= 0");
  EXPECT_PANIC(inv_sqrt_quantized_multiplier_hw(-1, -1, ArchitectureKind::TavrinB0), "assertion failed: input >= 0");
}

// Reads the second number as a right shift: {1431655762, 1} is 1431655762 / 2^32, about 0.33333.
double reciprocal_value(Pair p) { return std::ldexp(static_cast<double>(p.first), -31 - p.second); }

// Every small integer, both forms, against the exact value.
TEST(AluReciprocal, AccuracyOverSixteenBits) {
  double worst[4] = {0, 0, 0, 0};
  for (std::int32_t x = 1; x <= 65535; ++x) {
    const double r = 1.0 / x;
    const double s = 1.0 / std::sqrt(static_cast<double>(x));
    // Relative errors, in the order of the four bounds below. The square roots are asked for with
    // sign 1, because reciprocal_value expects a right shift.
    const double errors[4] = {
        std::fabs(reciprocal_value(reciprocal_quantized(x, 31)) - r) / r,
        std::fabs(reciprocal_value(inv_sqrt_quantized_multiplier(x, 1)) - s) / s,
        std::fabs(reciprocal_value(reciprocal_quantized_hw(x, 31, ArchitectureKind::TavrinB0)) - r) / r,
        std::fabs(reciprocal_value(inv_sqrt_quantized_multiplier_hw(x, 1, ArchitectureKind::TavrinB0)) - s) / s};
    for (int k = 0; k < 4; ++k) worst[k] = std::max(worst[k], errors[k]);
    // x & (x - 1) is 0 just for powers of two here (8 & 7 = 0, 12 & 11 = 8). For these both forms
    // must agree to the bit, not merely within the error bounds.
    if ((x & (x - 1)) == 0) {
      ASSERT_EQ(reciprocal_quantized(x, 31), reciprocal_quantized_hw(x, 31, ArchitectureKind::TavrinB0)) << x;
    }
  }
  EXPECT_LE(worst[0], 5e-9);
  EXPECT_LE(worst[1], 1.3e-6);
  // The hardware reciprocal is allowed about 3.1e-5, far more than the plain form, while the
  // hardware inverse square root is held to about 2.4e-7, tighter than its plain counterpart.
  EXPECT_LE(worst[2], std::ldexp(1.0, -15));
  EXPECT_LE(worst[3], std::ldexp(1.0, -22));
}

TEST(AluReciprocal, SelectorsTakeTheHardwareFormOnlyOnTavrinB0) {
  EXPECT_EQ(reciprocal_by_architecture(3, ArchitectureKind::Tavrin), Pair(1431655762, -1));
  // Shows the negated shift in use: 300 * 1431655762 * 2^-31 * 2^-1 is just under 100 and rounds
  // to it.
  EXPECT_EQ(multiply_by_quantized_multiplier(300, 1431655762, -1), 100);
  // The selector answers 0 with the largest multiplier, although calling the hardware form
  // directly with 0 throws.
  EXPECT_EQ(reciprocal_by_architecture(0, ArchitectureKind::TavrinB0), Pair(I32_MAX, 0));
  for (const std::int32_t x : {3, 7, 100, 255, 12345, 65535}) {
    SCOPED_TRACE(x);
    const Pair fixed = reciprocal_quantized(x, 31);
    const Pair hw = reciprocal_quantized_hw(x, 31, ArchitectureKind::TavrinB0);
    for (const ArchitectureKind kind : {ArchitectureKind::Tavrin, ArchitectureKind::Ostraval,
                                        ArchitectureKind::TavrinLike, ArchitectureKind::TavrinB0}) {
      const Pair chosen = kind == ArchitectureKind::TavrinB0 ? hw : fixed;
      EXPECT_EQ(reciprocal_by_architecture(x, kind), Pair(chosen.first, -chosen.second));
      // Asked for with sign -1, the root already carries a left shift, so unlike the reciprocal it
      // is compared without negation.
      const Pair root = kind == ArchitectureKind::TavrinB0
                            ? inv_sqrt_quantized_multiplier_hw(x, -1, ArchitectureKind::TavrinB0)
                            : inv_sqrt_quantized_multiplier(x, -1);
      EXPECT_EQ(inv_sqrt_by_architecture(x, kind), root);
    }
    // The two forms differ somewhere in the set, or the test shows nothing.
  }
  EXPECT_NE(reciprocal_quantized(12345, 31), reciprocal_quantized_hw(12345, 31, ArchitectureKind::TavrinB0));
}

TEST(AluReciprocal, LaneSums) {
  const std::vector<std::int8_t> signed_lane = {-128, 127};
  // The zero point is subtracted first: |-128 + 1| + |127 + 1| = 127 + 128 = 255, and the squares
  // give 16129 + 16384 = 32513. Both differences need more than wrapping 8-bit arithmetic can hold
  // in general.
  EXPECT_EQ(lane_abs_sum(-1, signed_lane), 255);
  EXPECT_EQ(lane_square_sum(-1, signed_lane), 32513);
  const std::vector<std::uint8_t> unsigned_lane = {0, 255, 10};
  EXPECT_EQ(lane_abs_sum(10, unsigned_lane), 10 + 245);
  EXPECT_EQ(lane_square_sum(10, unsigned_lane), 100 + 245 * 245);
  EXPECT_EQ(lane_abs_sum(3, std::span<const std::uint8_t>()), 0);
  // Saturating at 2^31 - 1: a zero point at the far end, and rows longer
  // than a 32-bit sum holds (33,026 squares of 255, 8,421,505 magnitudes of 255).
  const std::vector<std::uint8_t> one = {0};
  // 0 - (-2^31) is 2^31, one more than int32 holds, so a single element is enough to saturate.
  EXPECT_EQ(lane_abs_sum(-2147483647 - 1, one), 2147483647);
  const std::vector<std::uint8_t> squares(33026, 255);
  // 33025 * 65025 = 2147450625 still fits and must be exact; one more square passes the limit.
  // Testing both sides shows that saturation starts no earlier than it must.
  EXPECT_EQ(lane_square_sum(0, std::span(squares).first(33025)), 33025 * 65025);
  EXPECT_EQ(lane_square_sum(0, squares), 2147483647);
  const std::vector<std::int8_t> magnitudes(8421505, -128);
  // Each magnitude is |-128 - 127| = 255. The shorter row sums to 2147483520, only 127 below the
  // limit, so the next element saturates it.
  EXPECT_EQ(lane_abs_sum(127, std::span(magnitudes).first(8421504)), 8421504 * 255);
  EXPECT_EQ(lane_abs_sum(127, magnitudes), 2147483647);
}

}  // namespace
}  // namespace halcyte
