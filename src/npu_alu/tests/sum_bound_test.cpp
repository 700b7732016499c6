#include "npu_alu/sum_bound.hpp"

#include <cstdint>
#include <limits>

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
  EXPECT_EQ(int32_magnitude(std::numeric_limits<std::int32_t>::min()), std::uint64_t{1} << 31);
  EXPECT_EQ(int32_magnitude(-5), 5u);
  EXPECT_EQ(int32_magnitude(7), 7u);
}

}  // namespace
}  // namespace halcyte
