/*
 * The tests feed raw f32 bit patterns to the division and square root units and compare the
 * returned patterns with tables and with the host's own arithmetic. The two units are held to
 * different standards: division may land one unit below the correctly rounded quotient, while the
 * square root must match it exactly. Tables cover special values and range edges, and sweeps over
 * whole mantissa ranges cover the rounding.
 */
#include "npu_alu/fp32_units.hpp"
#include "npu_alu/tests/fixtures.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using alu_fixtures::bits;
using alu_fixtures::from_bits;

// Gives the next larger magnitude, so it moves up only for positive patterns; the callers pass
// finite ones.
std::uint32_t next_up(std::uint32_t b) { return b + 1; }

// No row expects a NaN: 0/0, inf/inf and a NaN dividend give positive infinity, and a NaN divisor
// gives zero. The flush to zero looks at the rounded quotient: 0x3FFFFFFF / 2^127 lies just under
// the smallest normal and rounds up to 0x00800000, but the next larger divisor gives 0.
TEST(AluFp32Units, DivisionSpecialsAndExamples) {
  const struct {
    std::uint32_t dividend, divisor, quotient;
  } cases[] = {{0x40C00000, 0x40400000, 0x40000000},           {0xC0C00000, 0x40400000, 0xC0000000},
               {bits(10.0f), bits(4.0f), 0x40200000},          {0x3FC00000, 0x3FC00000, 0x3F800000},
               {0x7F7FFFFF, 0x3F800000, 0x7F7FFFFF},           {0x7F7FFFFF, 0x3F7FFFFF, 0x7F800000},
               {0x3FFFFFFF, 0x7F000000, 0x00800000},           {0x3FFFFFFF, next_up(0x7F000000), 0x00000000},
               {0x00800000, next_up(0x3F800000), 0x00000000},  {0xFF800000, 0x7F800000, 0x7F800000},
               {0x80000000, 0x00000000, 0x7F800000},           {0x7FC00000, 0x3F800000, 0x7F800000},
               {0x3F800000, 0x7FC00000, 0x00000000},           {0xBF800000, 0x00000001, 0xFF800000},
               {0x00000001, 0x3F800000, 0x00000000},           {0x3F800000, 0xFF800000, 0x80000000},
               {bits(100.0f), bits(7.0f), bits(100.0f / 7.0f)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.dividend << " / " << c.divisor);
    EXPECT_EQ(fp32_divide_unit(c.dividend, c.divisor), c.quotient);
  }
  // One unit below the correctly rounded quotient.
  for (const float d : {3.0f, 7.0f, 10.0f}) EXPECT_EQ(fp32_divide_unit(0x3F800000, bits(d)), bits(1.0f / d) - 1) << d;
}

// For every dividend mantissa against a few divisors: the correctly rounded
// quotient or one unit below, never above, and monotone in the dividend.
TEST(AluFp32Units, DivisionIsFaithfulAndMonotone) {
  const std::uint32_t divisors[] = {bits(3.0f), bits(1.1f), bits(1.9999999f), bits(1.0000001f), 0x3FC90FDB, 0x40490FDA};
  for (const std::uint32_t divisor : divisors) {
    SCOPED_TRACE(testing::Message() << std::hex << divisor);
    // Each divisor starts a new rising sequence, so the previous quotient must be reset. All
    // quotients here are positive, which lets integer order stand for float order and a difference
    // of 1 for one unit.
    std::uint32_t previous = 0;
    for (std::uint32_t m = 0; m < (1u << 23); ++m) {
      const std::uint32_t dividend = 0x3F800000 | m;
      const std::uint32_t q = fp32_divide_unit(dividend, divisor);
      const std::uint32_t exact = bits(from_bits(dividend) / from_bits(divisor));
      // Plain comparisons in the sweeps: an assertion per value costs more
      // than the unit in the sanitizer build.
      if (q != exact && q + 1 != exact)
        FAIL() << "not faithful: " << std::hex << dividend << " gives " << q << ", exact " << exact;
      if (q < previous) FAIL() << "not monotone: " << std::hex << dividend << " gives " << q << " after " << previous;
      previous = q;
    }
  }
  // Powers of two and equal mantissas are exact.
  std::mt19937 rng(4);
  std::uniform_int_distribution<std::uint32_t> mantissa(0, (1u << 23) - 1);
  // Exponents 60 to 190 can differ by 130 either way, so some quotients overflow or fall below the
  // normal range; the isnormal checks skip those.
  std::uniform_int_distribution<std::uint32_t> exponent(60, 190);
  for (int i = 0; i < 100000; ++i) {
    const std::uint32_t a = (exponent(rng) << 23) | mantissa(rng);
    const std::uint32_t p = exponent(rng) << 23;
    // Sharing a's mantissa makes the quotient a pure power of two.
    const std::uint32_t same = (exponent(rng) << 23) | (a & 0x7fffff);
    // Normal quotients; the unit flushes the rest.
    if (std::isnormal(from_bits(a) / from_bits(p))) {
      ASSERT_EQ(fp32_divide_unit(a, p), bits(from_bits(a) / from_bits(p))) << std::hex << a << " " << p;
    }
    if (std::isnormal(from_bits(a) / from_bits(same))) {
      ASSERT_EQ(fp32_divide_unit(a, same), bits(from_bits(a) / from_bits(same))) << std::hex << a << " " << same;
    }
  }
}

// Negative numbers and NaN give positive infinity, but negative subnormals count as -0 and keep
// their sign, so the flush has to win over the test for negative input.
TEST(AluFp32Units, SquareRootSpecials) {
  const struct {
    std::uint32_t in, out;
  } cases[] = {{0x40800000, 0x40000000},
               {next_up(0x3F800000), 0x3F800000},
               {0x00800000, 0x20000000},
               {bits(-4.0f), 0x7F800000},
               {0xFF800000, 0x7F800000},
               {0x7F800000, 0x7F800000},
               {0x7FC00000, 0x7F800000},
               {0x80000000, 0x80000000},
               {0x807FFFFF, 0x80000000},
               {0x00000001, 0x00000000},
               {0x7F7FFFFF, bits(std::sqrt(from_bits(0x7F7FFFFF)))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.in);
    EXPECT_EQ(fp32_sqrt_unit(c.in), c.out);
  }
}

// Correctly rounded: every mantissa at an even and an odd exponent, and a
// sweep over all positive normal numbers.
TEST(AluFp32Units, SquareRootIsCorrectlyRounded) {
  // A square root halves the exponent, and an odd one leaves a factor of 2 with the mantissa.
  // Exponents 127 and 128 therefore cover inputs in [1, 2) and [2, 4), the two ranges that the
  // other normal exponents repeat.
  for (const std::uint32_t e : {127u, 128u}) {
    for (std::uint32_t m = 0; m < (1u << 23); ++m) {
      const std::uint32_t x = (e << 23) | m;
      if (const std::uint32_t got = fp32_sqrt_unit(x), want = bits(std::sqrt(from_bits(x))); got != want)
        FAIL() << std::hex << x << " gives " << got << ", correctly rounded " << want;
    }
  }
  // The odd step of 997 varies mantissa and exponent together over about two million inputs. The
  // bounds leave out subnormals, which the unit flushes, and infinity.
  for (std::uint32_t x = 0x00800000; x < 0x7F800000; x += 997) {
    if (const std::uint32_t got = fp32_sqrt_unit(x), want = bits(std::sqrt(from_bits(x))); got != want)
      FAIL() << std::hex << x << " gives " << got << ", correctly rounded " << want;
  }
}

}  // namespace
}  // namespace halcyte
