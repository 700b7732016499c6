/*
 * Checks the float models grouped_fp32_add, exp_f32_model and div_f32_model, along with the tables
 * of powers of two for the exponential. Each model first meets hand-picked cases for special
 * values, and then a random or strided sweep against a reference computed in double or by the
 * host's own division. Results are compared as bit patterns, and the sweeps skip references that
 * are not normal floats, because the models flush subnormals to zero. Random inputs come from
 * fixed seeds, so a failure can be repeated.
 */
#include "npu_alu/ostraval_float.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_alu/tests/fixtures.hpp"

namespace halcyte {
namespace {

using alu_fixtures::bits;
using alu_fixtures::from_bits;
using alu_fixtures::INF;

TEST(AluOstravalFloat, GroupedAddExamples) {
  // Each case lists four lanes, a group size and four expected patterns, with +0 in the slots no
  // group fills. A size of 3 leaves a last group of one lane: 6 and 4. One unit above 1 is 2^-23,
  // so adding 2^-24 is a tie that goes to the even 1, while 3 * 2^-25 is three quarters of a unit
  // and rounds up. Four negative zeros sum to +0.
  const struct {
    std::array<float, 4> in;
    std::size_t group;
    std::array<std::uint32_t, 4> out;
  } cases[] = {
      {{1, 2, 3, 4}, 4, {bits(10), 0, 0, 0}},
      {{1, 2, 3, 4}, 2, {bits(3), bits(7), 0, 0}},
      {{1, 2, 3, 4}, 3, {bits(6), bits(4), 0, 0}},
      {{1, 2, 3, 4}, 1, {bits(1), bits(2), bits(3), bits(4)}},
      {{1, std::ldexp(1.0f, -30), 0, 0}, 2, {bits(1), 0, 0, 0}},
      {{1, std::ldexp(1.0f, -24), 0, 0}, 2, {bits(1), 0, 0, 0}},
      {{1, 3 * std::ldexp(1.0f, -25), 0, 0}, 2, {bits(1.0000001f), 0, 0, 0}},
      {{-0.0f, -0.0f, -0.0f, -0.0f}, 4, {0, 0, 0, 0}},
      {{INF, -INF, 0, 0}, 2, {0x7fc00000, 0, 0, 0}},
      {{INF, 1, -INF, 0}, 4, {0x7fc00000, 0, 0, 0}},
      {{-INF, 1, 2, 3}, 4, {0xff800000, 0, 0, 0}},
      {{std::numeric_limits<float>::quiet_NaN(), 1, 0, 0}, 2, {0x7fc00000, 0, 0, 0}},
      {{from_bits(1), 0, 0, 0}, 2, {0, 0, 0, 0}},
      {{1, -1, 0, 0}, 2, {0, 0, 0, 0}},
      {{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), 0, 0}, 2, {0x7f800000, 0, 0, 0}},
      {{-3, 1, 0, 0}, 2, {bits(-2), 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in[0] << " " << c.in[1] << " " << c.in[2] << " " << c.in[3] << " / "
                                    << c.group);
    const std::array<float, 4> out = grouped_fp32_add(c.in, c.group);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(bits(out[j]), c.out[j]) << j;
  }
  const std::vector<float> three = {1, 2, 3};
  const std::array<float, 4> four = {1, 2, 3, 4};
  // The lane count must be exactly 4, and the group size must lie from 1 to 4. Each broken rule
  // has its own message.
  EXPECT_PANIC(grouped_fp32_add(three, 2), "assertion failed: `(left == right)`\n  left: `3`,\n right: `4`");
  EXPECT_PANIC(grouped_fp32_add(four, 5), "assertion failed: group_size <= NUM_VE_FP_MAX_ACCESS_WIDTH");
  EXPECT_PANIC(grouped_fp32_add(four, 0), "chunk size must be non-zero");
}

// Lanes within 2 binades of the largest lose nothing in the alignment: the
// result is the exact sum rounded once.
TEST(AluOstravalFloat, GroupedAddRoundsTheExactSumOnce) {
  std::mt19937 rng(21);
  std::uniform_int_distribution<std::uint32_t> mantissa(0, (1u << 23) - 1);
  std::uniform_int_distribution<std::uint32_t> exponent(1, 252);
  std::uniform_int_distribution<std::uint32_t> spread(0, 2);
  for (int i = 0; i < 300000; ++i) {
    // Adding 2 here and taking off 0 to 2 below keeps the exponent field between 1 and 254, so no
    // lane is a subnormal, an infinity or a NaN.
    const std::uint32_t e = exponent(rng) + 2;
    std::array<float, 4> lanes{};
    // Four 24-bit significands within 2 binades need about 28 bits, so the sum in double is exact
    // and the cast below is the only rounding.
    double exact = 0;
    for (float& lane : lanes) {
      lane = from_bits(((rng() & 1) << 31) | ((e - spread(rng)) << 23) | mantissa(rng));
      exact += lane;
    }
    const float expected = static_cast<float>(exact);
    // Drops sums that cancel to zero, fall into the subnormals or overflow.
    if (!std::isnormal(expected)) continue;
    ASSERT_EQ(bits(grouped_fp32_add(lanes, 4)[0]), bits(expected))
        << lanes[0] << " " << lanes[1] << " " << lanes[2] << " " << lanes[3];
  }
}

TEST(AluOstravalFloat, ExpTables) {
  EXPECT_EQ(exp_coarse_table()[0], 0x10058c87u);
  EXPECT_EQ(exp_coarse_table()[255], 0x16a09e66u);
  EXPECT_EQ(exp_coarse_table()[510], 0x1ff4eacau);
  EXPECT_EQ(exp_middle_table()[0], 0x1000058cu);
  EXPECT_EQ(exp_fine_table()[0], 0x10000003u);
  // Entry k holds 2^((k + 1) / 2^step_bits) scaled by 2^28 and rounded to the nearest integer.
  // Index 0 is therefore the first step above 1, not 1 itself. In the coarse table, k = 255 gives
  // 2^(256 / 512), the square root of 2, or 0x16a09e66.
  const auto check_table = [](std::span<const std::uint32_t> table, int step_bits) {
    for (std::size_t k = 0; k < table.size(); ++k) {
      const long double exact =
          std::exp2l(static_cast<long double>(k + 1) / std::ldexp(1.0L, step_bits)) * 268435456.0L;
      // Half a unit is the largest error that rounding to the nearest integer can leave.
      ASSERT_LE(std::fabs(static_cast<long double>(table[k]) - exact), 0.5L) << k;
    }
  };
  check_table(exp_coarse_table(), 9);
  check_table(exp_middle_table(), 17);
  check_table(exp_fine_table(), 26);
}

TEST(AluOstravalFloat, ExpExamples) {
  // The limits sit close to the ends of the range: e^88.8 is about 3.7e38, just above the largest
  // float, and e^-104 is below the smallest normal, so it becomes +0.
  const struct {
    float x;
    std::uint32_t out;
  } cases[] = {{0.0f, 0x3f800000},  {from_bits(1), 0x3f800000}, {-0.0f, 0x3f800000}, {1.0f, 0x402df854},
               {-1.0f, 0x3ebc5ab2}, {88.8f, 0x7f800000},        {-104.0f, 0},        {-INF, 0},
               {INF, 0x7f800000},   {200.0f, 0x7f800000},       {-200.0f, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(bits(exp_f32_model(c.x)), c.out);
  }
  // A NaN input comes back with its sign and payload, and not as the fixed 0x7fc00000 that the
  // adder gives.
  EXPECT_EQ(bits(exp_f32_model(from_bits(0xffc00001))), 0xffc00001u);
  EXPECT_EQ(bits(exp_f32_model(from_bits(0x7f800001))), 0x7fc00001u);  // made quiet
}

// Within one unit of the correctly rounded value over a strided sweep of
// the inputs with normal results.
TEST(AluOstravalFloat, ExpWithinOneUnit) {
  // The counter has 64 bits because a 32-bit one could not reach the bound 2^32 and would wrap
  // forever. The stride visits about 1.4 million patterns of both signs.
  for (std::uint64_t b = 0; b < 0x100000000ull; b += 3001) {
    const float x = from_bits(static_cast<std::uint32_t>(b));
    if (!std::isfinite(x) || std::fabs(x) < std::ldexp(1.0f, -126)) continue;
    const float expected = static_cast<float>(std::exp(static_cast<double>(x)));
    if (!std::isnormal(expected) || expected == std::numeric_limits<float>::max()) continue;
    const float got = exp_f32_model(x);
    // Both values are positive, so the difference of their patterns counts the float steps between
    // them. Signed 64-bit operands let it go below zero.
    const auto diff = static_cast<std::int64_t>(bits(got)) - static_cast<std::int64_t>(bits(expected));
    ASSERT_LE(std::llabs(diff), 1) << x << " " << got << " " << expected;
  }
}

TEST(AluOstravalFloat, DivisionModel) {
  // Zero over zero and infinity over infinity give a NaN, and a nonzero number over zero gives a
  // signed infinity. The last two cases show that rounding comes before the flush: a quotient of
  // 2^-126 - 2^-150 rounds up to the smallest normal, 0x00800000, while an exact 2^-127 becomes
  // zero.
  const struct {
    float a, b;
    std::uint32_t out;
  } cases[] = {{1, 3, 0x3eaaaaab},
               {1, 0, 0x7f800000},
               {-1, 0, 0xff800000},
               {0, 0, 0x7fc00000},
               {INF, INF, 0x7fc00000},
               {from_bits(1), 1, 0},
               {INF, -2, 0xff800000},
               {2, -INF, 0x80000000},
               {1, from_bits(5), 0x7f800000},
               {std::ldexp(1.0f, -126) * 1.9999999f, 2.0f, 0x00800000},
               {std::ldexp(1.0f, -126), 2.0f, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(bits(div_f32_model(c.a, c.b)), c.out);
  }
  std::mt19937 rng(8);
  // These bounds are the smallest and largest positive normal patterns. The sign is added to the
  // dividend alone, which is enough to give quotients of both signs.
  std::uniform_int_distribution<std::uint32_t> normal(0x00800000, 0x7f7fffff);
  for (int i = 0; i < 500000; ++i) {
    const float a = from_bits(normal(rng) | ((rng() & 1) << 31));
    const float b = from_bits(normal(rng));
    // IEEE division on the host is correctly rounded, so the model must match it bit for bit
    // wherever the quotient is normal.
    const float expected = a / b;
    if (!std::isnormal(expected)) continue;
    ASSERT_EQ(bits(div_f32_model(a, b)), bits(expected)) << a << " " << b;
  }
}

}  // namespace
}  // namespace halcyte
