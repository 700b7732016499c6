#pragma once
// The fixed-point core of quantized arithmetic: quantized multipliers (a
// 32-bit multiplier m with a shift s, standing for m * 2^(s - 31)) and the
// roundings with which every quantized operator rescales. Everything here is
// pure integer arithmetic, inlined into element loops; wrapping and shifts of
// negative values are written without undefined behaviour.
//
// Stops (panics): a right shift of 32 or more ("exponent(<n>) should be less
// than bit_len(32)"); quantize_multiplier of +inf ("assertion failed: q <=
// (1 << 31)"), of -inf or of a magnitude from 2^127 up ("called
// `Result::unwrap()` on an `Err` value: TryFromIntError(())").

#include <bit>
#include <cstdint>
#include <utility>

namespace halcyte {

namespace fixed_point_detail {
[[noreturn]] void panic_shift_exponent(std::uint64_t exponent);
}  // namespace fixed_point_detail

inline constexpr std::int32_t I32_MAX = 2147483647;
inline constexpr std::int32_t I32_MIN = -2147483647 - 1;

// x shifted left by the count modulo 32, the bits above bit 31 dropped.
inline std::int32_t wrapping_shl(std::int32_t x, std::uint32_t count) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << (count & 31));
}

// floor((a * b + 2^30) / 2^31) with (-2^31, -2^31) giving 2^31 - 1: the high
// half of 2ab, ties toward positive infinity.
inline std::int32_t saturating_rounding_doubling_high_mul(std::int32_t a, std::int32_t b) {
  if (a == I32_MIN && b == I32_MIN) [[unlikely]]
    return I32_MAX;
  const std::int64_t p = std::int64_t{a} * std::int64_t{b};
  const std::int64_t nudge = p >= 0 ? (std::int64_t{1} << 30) : 1 - (std::int64_t{1} << 30);
  return static_cast<std::int32_t>((p + nudge) / (std::int64_t{1} << 31));
}

// x / 2^exponent rounded half away from zero, in 64 bits; any exponent (a
// count from 63 up acts as 63, which already leaves only the rounding).
inline std::int64_t rounding_right_shift_wide(std::int64_t x, std::uint64_t exponent) {
  const unsigned n = exponent > 63 ? 63u : static_cast<unsigned>(exponent);
  const std::uint64_t mask = (std::uint64_t{1} << n) - 1;
  const std::uint64_t remainder = static_cast<std::uint64_t>(x) & mask;
  const std::uint64_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
  return (x >> n) + (remainder > threshold ? 1 : 0);
}

// x / 2^exponent rounded half away from zero; exponent 32 or more panics.
inline std::int32_t rounding_right_shift(std::int32_t x, std::uint64_t exponent) {
  if (exponent >= 32) [[unlikely]]
    fixed_point_detail::panic_shift_exponent(exponent);
  return static_cast<std::int32_t>(rounding_right_shift_wide(x, exponent));
}

// x * 2^exponent saturated to the i32 range; any exponent from 32 up
// saturates every nonzero x, 0 returns x.
inline std::int32_t saturating_left_shift(std::int32_t x, std::uint64_t exponent) {
  if (exponent == 0 || x == 0) return x;
  if (exponent >= 32) return x > 0 ? I32_MAX : I32_MIN;
  const std::int64_t v = std::int64_t{x} * (std::int64_t{1} << exponent);
  if (v > I32_MAX) return I32_MAX;
  if (v < I32_MIN) return I32_MIN;
  return static_cast<std::int32_t>(v);
}

// The real factor r as (multiplier, shift) with r ~ multiplier * 2^(shift - 31):
// 0, NaN and magnitudes below 2^-32 give (0, 0). Panics as the header says.
std::pair<std::int32_t, std::int8_t> quantize_multiplier(double real_multiplier);

namespace fixed_point_detail {
inline std::int32_t left_then_high_mul(std::int32_t x, std::int32_t multiplier, std::int8_t shift) {
  const std::int32_t shifted = shift > 0 ? saturating_left_shift(x, static_cast<std::uint64_t>(shift)) : x;
  return saturating_rounding_doubling_high_mul(shifted, multiplier);
}
}  // namespace fixed_point_detail

// x * multiplier * 2^(shift - 31): a positive shift saturates x * 2^shift
// first, then the doubling high product rounds (ties up), then a negative
// shift divides rounding half away from zero; two separate roundings. A
// shift of -32 or below panics.
inline std::int32_t multiply_by_quantized_multiplier(std::int32_t x, std::int32_t multiplier, std::int8_t shift) {
  const std::int32_t v = fixed_point_detail::left_then_high_mul(x, multiplier, shift);
  return shift < 0 ? rounding_right_shift(v, static_cast<std::uint64_t>(-static_cast<int>(shift))) : v;
}

// As multiply_by_quantized_multiplier, but a right shift of 32 or more is
// done in 64 bits with the same rounding (its result is 0, or -1 for -2^31
// shifted by 32) instead of stopping. For the divisions, whose shift the
// data decide.
inline std::int32_t multiply_by_quantized_multiplier_unbounded(std::int32_t x, std::int32_t multiplier,
                                                               std::int8_t shift) {
  const std::int32_t v = fixed_point_detail::left_then_high_mul(x, multiplier, shift);
  if (shift >= 0) return v;
  return static_cast<std::int32_t>(rounding_right_shift_wide(v, static_cast<std::uint64_t>(-static_cast<int>(shift))));
}

// x from src_integer_bits to dst_integer_bits integer bits: more integer
// bits shift right (rounding half away from zero; 32 or more panics), fewer
// shift left with saturation.
inline std::int32_t rescale_fixed_point(std::int32_t x, std::int32_t src_integer_bits, std::int32_t dst_integer_bits) {
  const std::int64_t e = std::int64_t{src_integer_bits} - dst_integer_bits;
  if (e == 0) return x;
  if (e > 0) return saturating_left_shift(x, static_cast<std::uint64_t>(e));
  return rounding_right_shift(x, static_cast<std::uint64_t>(-e));
}

// Redundant sign bits of x, 0 to 31 (31 for 0 and -1, 0 for -2^31).
inline std::uint8_t count_leading_sign_bits(std::int32_t x) {
  if (x > 0) return static_cast<std::uint8_t>(std::countl_zero(static_cast<std::uint32_t>(x)) - 1);
  if (x == 0) return 31;
  if (x == I32_MIN) return 0;
  return static_cast<std::uint8_t>(std::countl_zero(~(static_cast<std::uint32_t>(x) << 1)));
}

}  // namespace halcyte
