/*
 * These tests pin the bit patterns of fixed-point conversion, normalization, addition and maximum
 * on f32 values. Where the architecture matters, each case carries one expected result for the
 * kinds with is_ostraval() and one shared by the rest, and an inner loop runs the case on every
 * listed kind. Results are mostly compared as bits, because float equality would accept -0 for +0
 * and reject equal NaNs.
 */
#include "npu_alu/float_operations.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_alu/tests/fixtures.hpp"

namespace halcyte {
namespace {

using alu_fixtures::bits;
using alu_fixtures::from_bits;

// A kind added here is run by every per-architecture table below and, unless is_ostraval() holds
// for it, is checked against the shared column.
constexpr ArchitectureKind ALL_KINDS[] = {ArchitectureKind::Tavrin, ArchitectureKind::Ostraval,
                                          ArchitectureKind::TavrinB0, ArchitectureKind::TavrinLike};

TEST(AluFloatOperations, FloatToFixedRoundsHalfAwayAndSaturates) {
  const struct {
    std::uint32_t width;
    float x;
    std::int32_t expected;
  } cases[] = {{0, 0.5f, 0x40000000},
               {0, 1.0f, 0x7fffffff},
               {0, -1.0f, std::int32_t(0x80000000)},
               {0, std::ldexp(1.0f, -33), 0},
               {0, std::ldexp(1.0f, -32), 1},
               {0, 1.5f * std::ldexp(1.0f, -31), 2},
               {0, -1.5f * std::ldexp(1.0f, -31), -2},
               {0, std::numeric_limits<float>::infinity(), 0x7fffffff},
               {0, -std::numeric_limits<float>::infinity(), std::int32_t(0x80000000)},
               {0, std::numeric_limits<float>::quiet_NaN(), 0x7fffffff},
               {0, -std::numeric_limits<float>::quiet_NaN(), std::int32_t(0x80000000)},
               {31, 3.5f, 4},
               {3, -8.0f, std::int32_t(0x80000000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " " << c.x);
    EXPECT_EQ(fp_to_fxp(c.width, c.x), c.expected);
  }
  // Width 31 is the last valid one, with a scale of 1, so 3.5 gives 4 above; 32 must panic.
  EXPECT_PANIC(fp_to_fxp(32, 1.0f), "assertion failed: integer_width < 32");
}

// The value is x * 2^(width - 31). Near 2^30 floats are 128 apart, so 0x400000c0 lies 1.5 steps
// above 2^30: a tie that goes to the even step 2 on Ostraval and down to step 1 on the others.
// They still round up when the dropped bits are nearly a full step, as 0x7fffffff shows. Negative
// inputs mirror the positive ones.
TEST(AluFloatOperations, FixedToFloatRoundsByArchitecture) {
  const struct {
    std::int32_t x;
    std::uint32_t width;
    std::uint32_t ostraval, others;
  } cases[] = {{1, 0, 0x30000000, 0x30000000},
               {std::int32_t(0x80000000), 3, 0xc1000000, 0xc1000000},
               {0, 5, 0, 0},
               {0x7fffffff, 0, 0x3f800000, 0x3f800000},
               {0x40000040, 0, 0x3f000000, 0x3f000000},
               {0x400000c0, 0, 0x3f000002, 0x3f000001},
               // Guard set, round clear, sticky set: above the half, only the
               // second generation rounds up.
               {0x40000041, 0, 0x3f000001, 0x3f000000},
               {-0x400000c0, 0, 0xbf000002, 0xbf000001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.x << " " << c.width);
    for (const ArchitectureKind kind : ALL_KINDS)
      EXPECT_EQ(bits(fxp_to_fp(c.x, c.width, kind)), kind.is_ostraval() ? c.ostraval : c.others) << int(kind);
  }
  EXPECT_PANIC(fxp_to_fp(1, 32, ArchitectureKind::Tavrin), "assertion failed: integer_width < 32");
}

// The second generation rounds once, to nearest even: against the exact value
// rounded by the host.
TEST(AluFloatOperations, SecondGenerationFixedToFloatIsTheExactValueRoundedOnce) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<std::int32_t> any(std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max());
  // Shifts cycle through 31 values and widths through 32, so every pairing comes up within 992
  // rounds. The shift brings in small magnitudes, which a uniform draw would hardly ever produce.
  for (int i = 0; i < 300000; ++i) {
    const std::int32_t x = any(rng) >> (i % 31);
    const auto width = static_cast<std::uint32_t>(i % 32);
    // A double holds any int32 exactly and ldexp only moves the exponent, so the cast to float is
    // the single rounding.
    const float exact = static_cast<float>(std::ldexp(static_cast<double>(x), static_cast<int>(width) - 31));
    ASSERT_EQ(bits(fxp_to_fp(x, width, ArchitectureKind::Ostraval)), bits(exact)) << x << " " << width;
  }
}

// On Ostraval subnormals become zero of the same sign and NaNs become 0x7fc00000, while
// 0x00800000, the smallest normal, stays. The other kinds must return the input bits untouched,
// NaN payload included.
TEST(AluFloatOperations, NormalizeFlushesOnlyOnTheSecondGeneration) {
  const struct {
    std::uint32_t in, ostraval;
  } cases[] = {{0x00000001, 0x00000000}, {0x80000001, 0x80000000}, {0xffc00001, 0x7fc00000}, {0x7f800001, 0x7fc00000},
               {0x00800000, 0x00800000}, {0x80000000, 0x80000000}, {0xff800000, 0xff800000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.in);
    for (const ArchitectureKind kind : ALL_KINDS)
      EXPECT_EQ(bits(normalize_npu_f32(from_bits(c.in), kind)), kind.is_ostraval() ? c.ostraval : c.in);
  }
}

TEST(AluFloatOperations, SumNormalizesAfterEachAddition) {
  const struct {
    float a, b;
    std::uint32_t ostraval, other;
  } cases[] = {
      // 1e8 + 1 rounds back to 1e8: the summation step is one f32 addition.
      {1e8f, 1.0f, bits(1e8f), bits(1e8f)},
      // Two smallest subnormals: +0 on the second generation only.
      {from_bits(1), from_bits(1), 0x00000000, 0x00000002},
      {from_bits(0x80000001), -0.0f, 0x80000000, 0x80000001},
      {std::nanf(""), 1.0f, 0x7fc00000, 0},
      {-0.0f, -0.0f, 0x80000000, 0x80000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
    for (const ArchitectureKind kind : ALL_KINDS) {
      const float got = npu_f32_sum(c.a, c.b, kind);
      // The NaN row has no usable bit pattern for the other kinds, so they are only asked for some
      // NaN; its 0 is never compared.
      if (kind.is_ostraval())
        EXPECT_EQ(bits(got), c.ostraval);
      else if (std::isnan(c.a))
        EXPECT_TRUE(std::isnan(got));
      else
        EXPECT_EQ(bits(got), c.other);
    }
  }
  // The inner sum has already lost the 1, so the chain gives 0; an accumulator with more precision
  // would give 1.
  EXPECT_EQ(npu_f32_sum(npu_f32_sum(1e8f, 1.0f), -1e8f), 0.0f);
}

TEST(AluFloatOperations, MaximumPrefersPositiveZeroAndKeepsNaN) {
  const float lowest_bf16 = from_bits(0xff7f0000);
  const struct {
    float a, b;
    std::uint32_t expected;
  } cases[] = {
      {-0.0f, 0.0f, 0x00000000},  {0.0f, -0.0f, 0x00000000},
      {-0.0f, -0.0f, 0x80000000}, {lowest_bf16, -std::numeric_limits<float>::infinity(), 0xff7f0000},
      {-1.0f, 2.0f, bits(2.0f)},  {2.0f, -1.0f, bits(2.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " max " << c.b);
    EXPECT_EQ(bits(npu_f32_max(c.a, c.b)), c.expected);
  }
  // NaN must win from either side, unlike std::fmax, which returns the number.
  EXPECT_TRUE(std::isnan(npu_f32_max(1.0f, std::nanf(""))));
  EXPECT_TRUE(std::isnan(npu_f32_max(std::nanf(""), 1.0f)));
}

}  // namespace
}  // namespace halcyte
