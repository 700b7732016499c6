/*
 * Checks the fixed-point arithmetic of the ALU against tables of worked values and against
 * reference functions run on random input. The references compute in 128 bits and saturate at the
 * end, and the one for the full multiplication is put together from the other three. The tables
 * hold the ties, the extremes and the inputs that must stop the call, while the random loops cover
 * the range between. The two rounding rules differ and must not be swapped: the high
 * multiplication sends ties upward, the right shift sends them away from zero.
 */
#include "npu_alu/fixed_point.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {
namespace {

constexpr std::int32_t MAX = 2147483647;
// Formed by subtraction because 2147483648 does not fit a 32-bit int.
constexpr std::int32_t MIN = -2147483647 - 1;

// References written from the definitions with 128-bit arithmetic, in a
// different form from the code: floor division and round-half-away by
// remainders.
std::int32_t ref_high_mul(std::int32_t a, std::int32_t b) {
  // Adding half of the divisor 2^31 before a floor division rounds to nearest with ties upward.
  // With b = 2^30, a = 3 gives 1.5 and then 2, while a = -3 gives -1.5 and then -1.
  const __int128 p = static_cast<__int128>(a) * b + (static_cast<__int128>(1) << 30);
  __int128 q = p / (static_cast<__int128>(1) << 31);
  // C++ division truncates toward zero, so a negative quotient with a remainder is one too high.
  // For a = -2 and b = 2^30, p is -2^30, the division gives 0 and the floor is -1.
  if (p % (static_cast<__int128>(1) << 31) != 0 && p < 0) --q;  // floor
  // Reached by MIN times MIN alone, whose result 2^31 is one more than MAX.
  if (q > MAX) return MAX;
  return static_cast<std::int32_t>(q);
}

std::int64_t ref_round_shift(std::int64_t x, int n) {
  const __int128 d = static_cast<__int128>(1) << n;
  __int128 q = x / d;
  const __int128 r = x % d;
  // The remainder has the sign of x, so its size is compared with half the divisor and the step
  // goes away from zero. For x = -6 and n = 2, q is -1 and r is -2, and the tie moves q to -2.
  // With n = 0 the remainder is 0 and nothing is added.
  if (2 * (r < 0 ? -r : r) >= d) q += x < 0 ? -1 : 1;
  return static_cast<std::int64_t>(q);
}

std::int32_t ref_left(std::int32_t x, int n) {
  // Clamping comes after the wide shift, so the sign of x picks the bound and 0 stays 0. The tests
  // ask for shifts up to 40, which 128 bits hold with ease.
  const __int128 v = static_cast<__int128>(x) << (n > 100 ? 100 : n);
  if (v > MAX) return MAX;
  if (v < MIN) return MIN;
  return static_cast<std::int32_t>(v);
}

std::int32_t ref_mbqm(std::int32_t x, std::int32_t m, int shift) {
  // A positive shift is applied before the multiplication and a negative one after it, so a left
  // shift can saturate first and a right shift rounds a second time.
  const std::int32_t v = ref_high_mul(shift > 0 ? ref_left(x, shift) : x, m);
  return shift < 0 ? static_cast<std::int32_t>(ref_round_shift(v, -shift)) : v;
}

// The second member is a factor in the multiplication table and a shift count in the right shift
// table.
struct Case3 {
  std::int32_t a, b, expected;
};

TEST(AluFixedPoint, DoublingHighMulExamplesAndReference) {
  const std::vector<Case3> cases = {{MIN, MIN, MAX},   {MIN, MAX, MIN + 1}, {1 << 30, 1 << 30, 1 << 29},
                                    {1, 1 << 30, 1},   {-1, 1 << 30, 0},    {3, 1 << 30, 2},
                                    {-3, 1 << 30, -1}, {0, MIN, 0},         {MAX, MAX, MAX - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " * " << c.b);
    EXPECT_EQ(saturating_rounding_doubling_high_mul(c.a, c.b), c.expected);
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::int32_t> any(MIN, MAX);
  for (int i = 0; i < 200000; ++i) {
    const std::int32_t a = any(rng);
    // A multiplier of 2^30 halves the other factor, so each odd value is a tie. Two random factors
    // would hardly ever produce one.
    const std::int32_t b = i % 4 == 0 ? (1 << 30) : any(rng);
    ASSERT_EQ(saturating_rounding_doubling_high_mul(a, b), ref_high_mul(a, b)) << a << " " << b;
  }
}

TEST(AluFixedPoint, ShiftsRoundHalfAwayAndSaturate) {
  // The pair -2 and 2 is -0.5 and goes to -1, where the high multiplication would give 0. MAX
  // shifted by 31 is just under 1 and rounds up to 1.
  const std::vector<Case3> right = {{7, 0, 7},   {6, 2, 2},     {-6, 2, -2},  {2, 2, 1},
                                    {-2, 2, -1}, {5, 1, 3},     {-5, 1, -3},  {-3, 1, -2},
                                    {-1, 1, -1}, {MIN, 31, -1}, {MAX, 31, 1}, {1 << 29, 31, 0}};
  for (const auto& c : right) {
    SCOPED_TRACE(testing::Message() << c.a << " >> " << c.b);
    EXPECT_EQ(rounding_right_shift(c.a, static_cast<std::uint64_t>(c.b)), c.expected);
  }
  // A count of 32 or more is refused here, while the left shift and the wide right shift below
  // accept it.
  EXPECT_PANIC(rounding_right_shift(1, 32), "exponent(32) should be less than bit_len(32)");
  EXPECT_PANIC(rounding_right_shift(1, 200), "exponent(200) should be less than bit_len(32)");

  std::mt19937 rng(11);
  std::uniform_int_distribution<std::int32_t> any(MIN, MAX);
  for (int i = 0; i < 100000; ++i) {
    // One draw in eight is an extreme. As the count follows the same index, MIN meets shifts 0 and
    // 16 and MAX meets 8 and 24; the table above has both at 31.
    const std::int32_t x = i % 8 == 0 ? (i % 16 == 0 ? MIN : MAX) : any(rng);
    const int n = i % 32;
    ASSERT_EQ(rounding_right_shift(x, static_cast<std::uint64_t>(n)), ref_round_shift(x, n)) << x << " " << n;
    ASSERT_EQ(saturating_left_shift(x, static_cast<std::uint64_t>(n)), ref_left(x, n)) << x << " " << n;
  }
  EXPECT_EQ(saturating_left_shift(1, 40), MAX);
  EXPECT_EQ(saturating_left_shift(-1, 32), MIN);
  EXPECT_EQ(saturating_left_shift(0, 40), 0);
  // MIN / 2^32 is exactly -0.5 and rounds away to -1, MAX / 2^32 is just below 0.5 and gives 0,
  // and one more shift makes MIN only -0.25.
  EXPECT_EQ(rounding_right_shift_wide(MIN, 32), -1);
  EXPECT_EQ(rounding_right_shift_wide(MAX, 32), 0);
  EXPECT_EQ(rounding_right_shift_wide(MIN, 33), 0);
  EXPECT_EQ(rounding_right_shift_wide(-5, 100), 0);
}

TEST(AluFixedPoint, QuantizeMultiplierExamples) {
  // The result stands for multiplier * 2^(shift - 31). For 0.3 = 0.6 * 2^-1 the multiplier is 0.6
  // * 2^31 rounded, 1288490189, with shift -1. A value just under 1 rounds up to 2^31, which does
  // not fit, so it becomes 2^30 with shift 1; its negative fits as MIN and keeps shift 0. Shifts
  // below -31 give zero for both, as does NaN.
  const struct {
    double real;
    std::int32_t multiplier;
    int shift;
  } cases[] = {{0.0, 0, 0},
               {0.5, 1073741824, 0},
               {1.0, 1073741824, 1},
               {0.75, 1610612736, 0},
               {0.3, 1288490189, -1},
               {0.1, 1717986918, -3},
               {3.0, 1610612736, 2},
               {-0.25, -1073741824, -1},
               {std::ldexp(1.0, -31), 1073741824, -30},
               {std::ldexp(1.0, -32), 1073741824, -31},
               {std::ldexp(1.0, -40), 0, 0},
               {1.0 - std::ldexp(1.0, -40), 1073741824, 1},
               {std::ldexp(1.0, 126), 1073741824, 127},
               {std::numeric_limits<double>::quiet_NaN(), 0, 0},
               {-1.0 + std::ldexp(1.0, -40), MIN, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.real);
    const auto [m, s] = quantize_multiplier(c.real);
    EXPECT_EQ(m, c.multiplier);
    EXPECT_EQ(s, c.shift);
  }
  // 2^127 would need the shift 128, one more than a signed 8-bit shift can hold; 2^126 in the
  // table is the last power of two that works.
  EXPECT_PANIC(quantize_multiplier(std::ldexp(1.0, 127)),
               "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
  EXPECT_PANIC(quantize_multiplier(std::numeric_limits<double>::infinity()), "assertion failed: q <= (1 << 31)");
  EXPECT_PANIC(quantize_multiplier(-std::numeric_limits<double>::infinity()),
               "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
}

TEST(AluFixedPoint, QuantizeMultiplierWithinHalfAUnit) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> mantissa(0.5, 1.0);
  // Starting at -31 keeps every value clear of the flush to zero, which would break both bounds
  // below.
  std::uniform_int_distribution<int> exponent(-31, 100);
  for (int i = 0; i < 100000; ++i) {
    const double real = std::ldexp(mantissa(rng), exponent(rng)) * (i % 2 == 0 ? 1 : -1);
    const auto [m, s] = quantize_multiplier(real);
    // The worth of one step of the multiplier. Rounding to the nearest step may miss the real
    // value by half of it at most.
    const double unit = std::ldexp(1.0, s - 31);
    ASSERT_LE(std::fabs(m * unit - real), unit / 2) << real;
    // Widened first, because the magnitude of MIN does not fit 32 bits.
    ASSERT_GE(std::abs(static_cast<std::int64_t>(m)), std::int64_t{1} << 30) << real;
  }
}

TEST(AluFixedPoint, MultiplyByQuantizedMultiplierRoundsTwice) {
  // MAX with 2^30 and -31 shows the double rounding: 1073741823.5 becomes 2^30, and 2^30 / 2^31 is
  // a tie that gives 1, although the exact value lies below 0.5. With 2^30 and shift 2 the left
  // shift saturates to MAX before the factor 0.75, hence 1610612735.
  const struct {
    std::int32_t x, multiplier;
    int shift;
    std::int32_t expected;
  } cases[] = {{100, 1288490189, -1, 30},    {-100, 1288490189, -1, -30},
               {5, 1288490189, -1, 2},       {-5, 1288490189, -1, -2},
               {3, 1 << 30, 0, 2},           {-3, 1 << 30, 0, -1},
               {1, 1 << 30, 0, 1},           {-1, 1 << 30, 0, 0},
               {1000, 1610612736, 2, 3000},  {1 << 30, 1610612736, 2, 1610612735},
               {1, 1 << 30, 31, 1073741824}, {0, 1 << 30, 31, 0},
               {MAX, 1 << 30, -31, 1},       {MIN, 1 << 30, -31, -1},
               {1 << 30, 1 << 30, -31, 0},   {41, 1 << 30, 0, 21},
               {-41, 1 << 30, 0, -20},       {1, 1 << 30, 127, 1073741824}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " " << c.multiplier << " " << c.shift);
    EXPECT_EQ(multiply_by_quantized_multiplier(c.x, c.multiplier, static_cast<std::int8_t>(c.shift)), c.expected);
  }
  // The plain form stops at a right shift of 32. The unbounded form goes on, and must agree with
  // the plain one where both apply.
  EXPECT_PANIC(multiply_by_quantized_multiplier(1, 1 << 30, -32), "exponent(32) should be less than bit_len(32)");
  EXPECT_EQ(multiply_by_quantized_multiplier_unbounded(MIN, MIN, -32), 0);  // MAX / 2^32 < 0.5
  EXPECT_EQ(multiply_by_quantized_multiplier_unbounded(MIN, 1 << 30, -31), -1);
  EXPECT_EQ(multiply_by_quantized_multiplier_unbounded(MIN, MAX, -32), 0);  // just above -0.5
  EXPECT_EQ(multiply_by_quantized_multiplier_unbounded(-1, 1 << 30, -100), 0);
  EXPECT_EQ(multiply_by_quantized_multiplier_unbounded(MAX, 1 << 30, -5),
            multiply_by_quantized_multiplier(MAX, 1 << 30, -5));

  std::mt19937 rng(5);
  std::uniform_int_distribution<std::int32_t> any(MIN, MAX);
  // Stays within the right shifts that the plain form accepts, and goes past 31 on the left so
  // that saturation is common.
  std::uniform_int_distribution<int> shift(-31, 40);
  for (int i = 0; i < 200000; ++i) {
    const std::int32_t x = any(rng);
    // With MIN as multiplier, a negative value that the left shift saturates to MIN leads to the
    // one product that overflows.
    const std::int32_t m = i % 3 == 0 ? MIN : any(rng);
    const int s = shift(rng);
    ASSERT_EQ(multiply_by_quantized_multiplier(x, m, static_cast<std::int8_t>(s)), ref_mbqm(x, m, s))
        << x << " " << m << " " << s;
  }
}

TEST(AluFixedPoint, RescaleAndLeadingSignBits) {
  // The value is scaled by 2^(src - dst). Going from 0 to 12 divides by 4096, so 2048 is a tie and
  // gives 1, while going from 12 to 0 turns 5 into 20480 and saturates 2^20.
  const struct {
    std::int32_t x, src, dst, expected;
  } rescale[] = {{1000, 0, 12, 0},      {2048, 0, 12, 1},         {5, 12, 0, 20480},
                 {1 << 20, 12, 0, MAX}, {-(1 << 20), 12, 0, MIN}, {7, 3, 3, 7}};
  for (const auto& c : rescale) {
    SCOPED_TRACE(testing::Message() << c.x << " " << c.src << " " << c.dst);
    EXPECT_EQ(rescale_fixed_point(c.x, c.src, c.dst), c.expected);
  }
  EXPECT_PANIC(rescale_fixed_point(1, 0, 32), "exponent(32) should be less than bit_len(32)");

  // Counts how far a value can be shifted left and still fit: 3 * 2^29 is below 2^31 but 3 * 2^30
  // is not, so 3 gives 29. Negative values reach one further at powers of two, as -2^31 fits.
  const struct {
    std::int32_t x;
    int expected;
  } sign_bits[] = {{1, 30},  {3, 29}, {-1, 31}, {-2, 30}, {1 << 30, 0}, {-(1 << 30), 1}, {-(1 << 30) - 1, 0},
                   {MAX, 0}, {0, 31}, {MIN, 0}};
  for (const auto& c : sign_bits) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(count_leading_sign_bits(c.x), c.expected);
  }
  // Reference: the largest shift that keeps the value.
  std::mt19937 rng(9);
  std::uniform_int_distribution<std::int32_t> any(MIN, MAX);
  for (int i = 0; i < 100000; ++i) {
    // The arithmetic shift spreads the values over all magnitudes; unshifted draws would nearly
    // all have a count near zero.
    const std::int32_t x = any(rng) >> (i % 32);
    int n = 0;
    // Tries the shift n + 1 in 64 bits and moves on while the product stays in the 32-bit range.
    // The bound of 31 ends the loop for 0, which would fit at any shift.
    while (n < 31 && ((static_cast<std::int64_t>(x) * (std::int64_t{2} << n)) >> (n + 1)) == x &&
           static_cast<std::int64_t>(x) * (std::int64_t{2} << n) >= MIN &&
           static_cast<std::int64_t>(x) * (std::int64_t{2} << n) <= MAX)
      ++n;
    ASSERT_EQ(count_leading_sign_bits(x), x == 0 ? 31 : n) << x;
  }
}

}  // namespace
}  // namespace halcyte
