/*
 * Checks the bounds that decide whether a quantized sum of products stays within int32.
 * `max_distance` and `max_magnitude` reduce operands to their largest absolute values, and
 * `quantized_sums_fit` tests terms x input x weight + bias against 2^31 - 1. `SumOperandBounds`
 * groups the three operand bounds and answers the same question for a given term count. Bounds are
 * unsigned 64-bit magnitudes, so extreme int32 values do not overflow.
 */
#include "npu_alu/sum_bound.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace halcyte {
namespace {

TEST(SumBound, FitsUpToTheLargestInt32AndNotBeyond) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::int32_t>::max();
  constexpr std::uint64_t ALL = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* label;
    std::uint64_t terms, input, weight, bias;
    bool fits;
  };
  // The limit itself is allowed: three products of 255 x 255 make 195075, and a bias filling the
  // rest passes while one more fails. With zero terms the huge factors do not matter. 2^16 x 2^15
  // = 2^31 is exactly one too many.
  const Case cases[] = {
      {"no terms: the bias alone", 0, ALL, ALL, MAX, true},
      {"bias one past", 0, 0, 0, MAX + 1, false},
      {"products reach the bound exactly", 3, 255, 255, MAX - 3 * 255 * 255, true},
      {"one more", 3, 255, 255, MAX - 3 * 255 * 255 + 1, false},
      {"a single product of 2^31", 1, std::uint64_t{1} << 16, std::uint64_t{1} << 15, 0, false},
      {"factors past 128 bits", ALL, ALL, ALL, 0, false},
      // (2^64 - 1) * 641 * 6700417 = 2^128 - 1: the bias wraps the sum to 0.
      {"bias past 128 bits", ALL, 641, 6700417, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quantized_sums_fit(c.terms, c.input, c.weight, c.bias), c.fits);
  }
}

TEST(SumBound, MagnitudeOfTheSmallestInt32) {
  // The magnitude 2^31 has no int32 form, so negating in 32 bits would overflow.
  EXPECT_EQ(int32_magnitude(std::numeric_limits<std::int32_t>::min()), std::uint64_t{1} << 31);
  EXPECT_EQ(int32_magnitude(-5), 5u);
  EXPECT_EQ(int32_magnitude(7), 7u);
}

TEST(SumBound, LargestDistanceFromTheZeroPoint) {
  constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
  const std::vector<std::uint8_t> u8{3, 200, 17};
  const std::vector<std::uint8_t> u8_ends{0, 255};
  const std::vector<std::int8_t> i8{-128, 5};
  const std::vector<std::int32_t> i32{MIN, 5};
  const std::vector<std::int32_t> i32_max{MAX};
  struct Case {
    const char* label;
    std::uint64_t got, expected;
  };
  // Distance is the larger gap on either side: from 10, the codes 3 and 200 lie 7 and 190 away;
  // from 150 they lie 147 and 50 away. An empty span gives 0.
  const Case cases[] = {
      {"none", max_distance(std::span<const std::uint8_t>(), 7), 0},
      {"the largest value is furthest", max_distance<std::uint8_t>(u8, 10), 190},
      {"the smallest value is furthest", max_distance<std::uint8_t>(u8, 150), 147},
      {"signed codes", max_distance<std::int8_t>(i8, 127), 255},
      // Past 32 bits: the difference is taken in 64.
      {"a zero point far below the codes", max_distance<std::uint8_t>(u8_ends, MIN), (std::uint64_t{1} << 31) + 255},
      {"the smallest int32", max_magnitude(i32), std::uint64_t{1} << 31},
      {"the largest int32 from the smallest", max_distance<std::int32_t>(i32_max, MIN), (std::uint64_t{1} << 32) - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(SumBound, FactorsFitSixteenBitsUpTo32767) {
  // These are magnitudes without a sign, so 32768 is refused even though -32768 exists in int16.
  EXPECT_TRUE(factor_fits_16_bits(32767));
  EXPECT_FALSE(factor_fits_16_bits(32768));
  // The bias bound takes no part in this check: 2^31 there still passes.
  EXPECT_TRUE((SumOperandBounds{32767, 32767, 1u << 31}.factors_fit_16_bits()));
  EXPECT_FALSE((SumOperandBounds{32768, 1, 0}.factors_fit_16_bits()));
  EXPECT_FALSE((SumOperandBounds{1, 32768, 0}.factors_fit_16_bits()));
  EXPECT_TRUE((SumOperandBounds{255, 255, 0}.sums_fit(3)));
  EXPECT_FALSE((SumOperandBounds{1u << 16, 1u << 15, 0}.sums_fit(1)));
}

}  // namespace
}  // namespace halcyte
