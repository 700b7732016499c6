/*
 * Computes f32 sums, exponentials and quotients bit by bit in integer arithmetic, so the results
 * do not depend on the host's floating-point rounding, apart from the library calls that fill the
 * power tables. grouped_fp32_add splits four lanes into groups and hands each to group_sum.
 * exp_f32_model multiplies three table factors, and the exp_*_table accessors expose those same
 * tables. div_f32_model stands alone. All three operations treat subnormal inputs as zero and
 * return zero or the smallest normal number where a result would be subnormal.
 */
#include "npu_alu/ostraval_float.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "base/panic.hpp"
#include "npu_alu/f32_bits.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/float_operations.hpp"

namespace halcyte {
namespace {

using f32_bits::INFINITY_BITS;
using f32_bits::SIGN;
constexpr std::uint32_t CANONICAL_NAN = 0x7fc00000u;
using f32_bits::HIDDEN;

std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }
float float_of(std::uint32_t b) { return std::bit_cast<float>(b); }
std::uint32_t exponent_of(std::uint32_t b) { return (b >> 23) & 0xff; }

// Kinds of the special-value fold.
enum class FoldKind { Zero, Finite, Infinity, NaN };

// First folds the lanes into a class, then adds finite lanes as integers aligned to the largest
// exponent, rounding once at the end. Unlike in the MAC tree, a group of negative zeros gives +0.
float group_sum(std::span<const float> lanes) {
  FoldKind kind = FoldKind::Zero;
  bool negative_infinity = false;
  bool positive_infinity = false;
  for (const float lane : lanes) {
    const std::uint32_t b = bits_of(lane);
    if (std::isnan(lane)) {
      kind = FoldKind::NaN;
    } else if (std::isinf(lane)) {
      ((b & SIGN) != 0 ? negative_infinity : positive_infinity) = true;
      // The kind only ever rises, so a later infinity or number cannot hide an earlier NaN.
      if (kind != FoldKind::NaN) kind = FoldKind::Infinity;
    } else if ((b & 0x7fffffff) != 0 && kind == FoldKind::Zero) {
      kind = FoldKind::Finite;
    }
  }
  if (kind == FoldKind::NaN || (negative_infinity && positive_infinity)) return float_of(CANONICAL_NAN);
  if (kind == FoldKind::Infinity) return float_of(INFINITY_BITS | (negative_infinity ? SIGN : 0));
  if (kind == FoldKind::Zero) return 0.0f;

  std::uint32_t e_max = 0;
  for (const float lane : lanes) e_max = std::max(e_max, exponent_of(bits_of(lane)));
  std::int64_t sum = 0;
  for (const float lane : lanes) {
    const std::uint32_t b = bits_of(lane);
    const std::uint32_t e = exponent_of(b);
    if (e == 0) continue;  // zeros and flushed subnormals
    const std::uint32_t d = e_max - e;
    // Loses nothing: a significand with two extra bits is below 2^26, so a shift of 27 or more
    // leaves less than one half.
    if (d > 26) continue;
    const auto significand = static_cast<std::int64_t>((b & 0x7fffff) | HIDDEN);
    // Two extra fraction bits, then ties away from zero.
    const std::int64_t k = ((b & SIGN) != 0 ? -significand : significand) * 4;
    sum += rounding_right_shift_wide(k, d);
  }
  if (sum == 0) return 0.0f;
  const std::uint32_t sign = sum < 0 ? SIGN : 0;
  std::uint64_t m = static_cast<std::uint64_t>(sum < 0 ? -sum : sum);
  const int z = std::countl_zero(m);
  // Bits 4 to 27 are then the significand and the four below decide the rounding. Four lanes of
  // 1.0 sum to 2^27, so z is 36 and the exponent 127 + 38 - 36 = 129, which is 4.0.
  m <<= (z - 36);  // |sum| < 2^28, so z >= 36: the leading one goes to bit 27
  std::uint64_t significand = (m >> 4) & 0xffffff;
  const auto code =
      static_cast<unsigned>(((m >> 4) & 1) * 8 + ((m >> 3) & 1) * 4 + ((m >> 2) & 1) * 2 + ((m & 3) != 0 ? 1 : 0));
  int exponent = static_cast<int>(e_max) + 38 - z;
  if (round_nearest_even_increment(code)) ++significand;
  if (significand == (1u << 24)) ++exponent;
  if (exponent <= 0) return float_of(sign);
  if (exponent > 254) return float_of(sign | INFINITY_BITS);
  return float_of(sign | (static_cast<std::uint32_t>(exponent) << 23) |
                  static_cast<std::uint32_t>(significand & 0x7fffff));
}

// Powers of two 2^((k + 1) / 2^step_bits) with 28 fraction bits.
template <std::size_t N>
std::array<std::uint32_t, N> power_table(int step_bits) {
  std::array<std::uint32_t, N> table{};
  for (std::size_t k = 0; k < N; ++k)
    table[k] = static_cast<std::uint32_t>(
        std::llround(std::exp2(static_cast<double>(k + 1) / std::ldexp(1.0, step_bits)) * 268435456.0));
  return table;
}

// The power 2^0 is not stored, so an index i is looked up at i - 1 and i = 0 is handled by the
// caller. Each table is built on first use and then shared.
const std::array<std::uint32_t, 511>& coarse() {
  static const auto table = power_table<511>(9);
  return table;
}
const std::array<std::uint32_t, 255>& middle() {
  static const auto table = power_table<255>(17);
  return table;
}
const std::array<std::uint32_t, 511>& fine() {
  static const auto table = power_table<511>(26);
  return table;
}

constexpr std::uint64_t LOG2_E_F31 = 0xb8aa3b29;  // log2(e) with 31 fraction bits

}  // namespace

// The last group may be short: a group_size of 3 returns the sum of lanes 0 to 2, then lane 3,
// then two zeros.
std::array<float, 4> grouped_fp32_add(std::span<const float> lanes, std::size_t group_size) {
  check_eq(lanes.size(), std::size_t{4});
  check(group_size <= NUM_VE_FP_MAX_ACCESS_WIDTH, "group_size <= NUM_VE_FP_MAX_ACCESS_WIDTH");
  if (group_size == 0) panic("chunk size must be non-zero");
  std::array<float, 4> out{};
  std::size_t j = 0;
  for (std::size_t start = 0; start < 4; start += group_size, ++j)
    out[j] = group_sum(lanes.subspan(start, std::min(group_size, 4 - start)));
  return out;
}

std::span<const std::uint32_t, 511> exp_coarse_table() { return coarse(); }
std::span<const std::uint32_t, 255> exp_middle_table() { return middle(); }
std::span<const std::uint32_t, 511> exp_fine_table() { return fine(); }

// Rewrites e^x as 2^(x * log2 e), splits that into integer n and fraction, and gets the power of
// the fraction from three tables. For x = 1 the product is 1.4427, so n = 1 and the exponent field
// is 128.
float exp_f32_model(float x) {
  const std::uint32_t b = bits_of(x);
  const std::uint32_t e = exponent_of(b);
  const bool negative = (b & SIGN) != 0;
  if (std::isnan(x)) return float_of(b | 0x400000);
  if (std::isinf(x)) return negative ? 0.0f : x;
  if (e == 0) return 1.0f;
  // Both factors have 31 fraction bits, so the shift brings the 62 of the product back to 31. The
  // result is below 2^33.
  const std::uint64_t p = ((std::uint64_t{(b & 0x7fffff) | HIDDEN} << 8) * LOG2_E_F31) >> 31;
  bool overflow = false;
  std::uint64_t q;
  if (e >= 127) {
    const std::uint32_t sh = e - 127;
    // From |x| = 256 on, the result is out of range whatever the fraction; the flag later gives
    // infinity for positive x and zero for negative x.
    if (sh > 7) {
      overflow = true;
      q = 0;
    } else {
      q = (p << sh) & ((std::uint64_t{1} << 41) - 1);
      // Bit 39 stands for 256 in the integer part, which the 8 bits of n cannot hold.
      if (((q >> 39) & 1) != 0) overflow = true;
    }
  } else {
    // The cap keeps the shift below 64, where it would be undefined; since p is below 2^33, 42
    // already yields zero.
    q = p >> std::min<std::uint32_t>(127 - e, 42);
  }
  const auto n = static_cast<std::int32_t>((q >> 31) & 0xff);
  // The fraction has 26 bits with the lowest always 0. It is cut into 9, 8 and 9 bits for the
  // coarse, middle and fine tables.
  const std::uint64_t f = ((q >> 6) & ((std::uint64_t{1} << 25) - 1)) << 1;
  std::uint64_t i1, i2, i3;
  std::int32_t base;
  if (!negative) {
    i1 = f >> 17;
    i2 = (f >> 9) & 0xff;
    i3 = f & 0x1fe;
    base = n + 127;
  } else {
    if (f == 0) {
      base = 127 - n;
      if (overflow || base <= 0) return 0.0f;
      return float_of(static_cast<std::uint32_t>(base) << 23);
    }
    // A negative power becomes -(n + 1) plus a positive fraction, hence base 126 - n. For -0.25
    // that is 2^-1 * 2^0.75. The masks below remove the wrapped upper bits. A zero fraction has no
    // such complement and returned above.
    const std::uint64_t g = 0 - f;
    i1 = (g >> 17) & 0x1ff;
    i2 = (g >> 9) & 0xff;
    i3 = g & 0x1ff;
    base = 126 - n;
  }
  const std::uint64_t a = i1 == 0 ? (std::uint64_t{1} << 28) : coarse()[i1 - 1];
  // Middle entries are 1 plus less than 2^19 in 28 fraction bits, so the mask keeps just the part
  // above 1. The fine entries fit 11 bits in the same way.
  const std::uint64_t w = i2 == 0 ? 0 : (middle()[i2 - 1] & 0x7ffff);
  std::uint64_t bb = (std::uint64_t{1} << 29) + 2 * w;
  const std::uint64_t v = w >> 15;
  if (i3 != 0) {
    const std::uint64_t c = fine()[i3 - 1] & 0x7ff;
    // (1 + w)(1 + c) is 1 + w + c + wc; the last term is a truncated product of the upper bits of
    // both.
    bb += 2 * c + (((c >> 7) * v) >> 5);
  }
  // The product has 57 fraction bits. Adding 2^31 rounds it at bit 32 first, then bit 33 rounds
  // the 23-bit mantissa, with halves going up.
  const std::uint64_t r = a * bb + (std::uint64_t{1} << 31);
  const auto mantissa = static_cast<std::uint32_t>((r >> 34) & 0x7fffff);
  const auto round = static_cast<std::uint32_t>((r >> 33) & 1);
  // The carry out of an all-ones mantissa must reach base before the range tests, because it can
  // lift 254 to 255 or 0 to 1.
  if (mantissa == 0x7fffff && round == 1) ++base;
  if (!negative && (overflow || base >= 255)) return float_of(INFINITY_BITS);
  if (negative && (overflow || base <= 0)) return 0.0f;
  return float_of((static_cast<std::uint32_t>(base) << 23) | ((mantissa + round) & 0x7fffff));
}

// Divides the significands as integers and rounds with the remainder. The order of the special
// cases matters: once NaN, infinity by infinity and zero by zero are gone, each later test settles
// the result alone.
float div_f32_model(float a, float b) {
  const std::uint32_t ab = bits_of(a);
  const std::uint32_t bb = bits_of(b);
  const std::uint32_t s = (ab ^ bb) & SIGN;
  const std::uint32_t ea = exponent_of(ab);
  const std::uint32_t eb = exponent_of(bb);
  const bool a_zero = ea == 0;
  const bool b_zero = eb == 0;
  if (std::isnan(a) || std::isnan(b) || (std::isinf(a) && std::isinf(b)) || (a_zero && b_zero))
    return float_of(CANONICAL_NAN);
  if (std::isinf(a)) return float_of(s | INFINITY_BITS);
  if (a_zero) return float_of(s);
  if (b_zero) return float_of(s | INFINITY_BITS);
  if (std::isinf(b)) return float_of(s);
  const std::uint64_t dividend = std::uint64_t{(ab & 0x7fffff) | HIDDEN} << 25;
  const std::uint64_t divisor = (bb & 0x7fffff) | HIDDEN;
  const std::uint64_t q = dividend / divisor;
  const std::uint64_t r = dividend % divisor;
  std::uint64_t significand;
  std::uint64_t round;
  std::uint64_t lsb;
  int exponent = static_cast<int>(ea) - static_cast<int>(eb);
  // The significand ratio lies between 1/2 and 2, so q has 25 or 26 bits. Below one, the quotient
  // is normalised up and the exponent drops by one: 1/3 gives -1 + 126 = 125.
  if (q >= (std::uint64_t{1} << 25)) {
    significand = q >> 2;
    round = (q >> 1) & 1;
    lsb = (q >> 2) & 1;
    exponent += 127;
  } else {
    significand = q >> 1;
    round = q & 1;
    lsb = (q >> 1) & 1;
    exponent += 126;
  }
  const std::uint64_t unrounded = significand;
  // Bit 0 of a 26-bit q needs no test of its own: q can be odd only with a remainder, as the
  // divisor is below 2^25. Rounding never carries to 2^24 either, so the exponent stays.
  if (round == 1 && (r != 0 || lsb == 1)) ++significand;
  if (exponent > 254) return float_of(s | INFINITY_BITS);
  if (exponent < 0) return float_of(s);
  // Just under the normal range, only an all-ones significand rounds up to the smallest normal
  // number: 0x00ffffff divided by 2.0 gives 0x00800000.
  if (exponent == 0) return float_of(unrounded == 0xffffff ? (s | HIDDEN) : s);
  return float_of(s | (static_cast<std::uint32_t>(exponent) << 23) |
                  static_cast<std::uint32_t>(significand & 0x7fffff));
}

}  // namespace halcyte
