/*
 * Turns an integer into a (multiplier, shift) pair standing for its reciprocal or inverse square
 * root. The input is first split into a mantissa in a narrow range and a power-of-two exponent.
 * The mantissa is then inverted, either by Newton-Raphson steps in fixed point or through the fp32
 * unit models, and the exponent becomes the shift. The by_architecture forms choose the path and
 * negate the shift for multiply_by_quantized_multiplier. The lane sums are independent of this and
 * keep no state.
 */
#include "npu_alu/reciprocal.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_alu/fp32_units.hpp"
#include "npu_config/global.hpp"

namespace halcyte {
namespace {

// In an Fn constant 1.0 is 2^(31-n). The doubling high multiply adds the integer bits of its
// operands, so F3 times F3 gives F6, and a left shift by 3 brings that back to F3.
constexpr std::int32_t F3_ONE_AND_HALF = 402653184;  // 1.5 with 3 integer bits
constexpr std::int32_t F3_ONE = 268435456;           // 1.0 with 3 integer bits
constexpr std::int32_t F0_INV_SQRT2 = 1518500250;    // 1/sqrt(2), round(2^31 / sqrt(2))
constexpr std::int32_t F2_48_17 = 1515870810;        // 48/17 with 2 integer bits
constexpr std::int32_t F2_NEG_32_17 = -1010580540;   // -32/17 with 2 integer bits
constexpr std::int32_t F2_ONE = 536870912;           // 1.0 with 2 integer bits
// The slowest case is a root of 2 approached from 1.0: 1.375, 1.7375, 1.9506, 1.9982, 2.0000.
constexpr int INV_SQRT_STEPS = 5;
// The linear first guess is off by at most 1/17 and each step squares the relative error, so three
// steps reach about 1.4e-10, below 2^-31.
constexpr int RECIPROCAL_STEPS = 3;
constexpr std::uint32_t F32_ONE_BITS = 0x3F800000u;

// Negating in unsigned arithmetic keeps -2^31 defined and gives 2^31.
std::uint32_t magnitude(std::int32_t x) {
  return x < 0 ? 0u - static_cast<std::uint32_t>(x) : static_cast<std::uint32_t>(x);
}

// round(y * 2^scale_bits) half away from zero, saturated; NaN gives the limit
// of its sign.
std::int32_t scaled_to_i32(std::uint32_t y_bits, int scale_bits) {
  const float y = std::bit_cast<float>(y_bits);
  if (std::isnan(y)) return std::signbit(y) ? I32_MIN : I32_MAX;
  const double v = std::round(std::ldexp(static_cast<double>(y), scale_bits));
  // The limits are tested before the cast, because converting an out-of-range double to an integer
  // is undefined.
  if (v >= 2147483647.0) return I32_MAX;
  if (v <= -2147483648.0) return I32_MIN;
  return static_cast<std::int32_t>(v);
}

// The input brought into [2^27, 2^29) by powers of four, and the exponent
// k that goes with it; (input, k).
std::pair<std::int32_t, std::int32_t> normalize_inv_sqrt_input(std::int32_t input) {
  std::int32_t s = 11;
  // From 2^29 up the pair count below would be 0 and the shift count negative, so such inputs are
  // divided by 4 first and the exponent starts one higher.
  if (input >= (1 << 29)) {
    input /= 4;
    s = 12;
  }
  const std::int32_t pairs = (std::countl_zero(static_cast<std::uint32_t>(input)) - 1) / 2;
  const std::int32_t p = pairs - 1;
  // Each factor of 4 in the input is a factor of 2 in its root, hence one step of s. For 100, 24
  // spare bits make 12 pairs, p is 11, s becomes 0 and the result is 100 * 2^22.
  s -= p;
  input = wrapping_shl(input, static_cast<std::uint32_t>(2 * p));
  check(input >= (1 << 27), "input >= 1 << 27");
  check(input < (1 << 29), "input < 1 << 29");
  return {input, s};
}

std::pair<std::int32_t, std::int32_t> finish_inv_sqrt(std::int32_t multiplier, std::int32_t s,
                                                      std::int32_t reverse_shift) {
  // Inputs of 2 to 7 leave s negative; the missing scale moves into the multiplier. For 2, s is -2
  // and 379625062 becomes 1518500250, which still fits.
  if (s < 0) {
    multiplier = wrapping_shl(multiplier, static_cast<std::uint32_t>(-s));
    s = 0;
  }
  return {multiplier,
          static_cast<std::int32_t>(static_cast<std::uint32_t>(s) * static_cast<std::uint32_t>(reverse_shift))};
}

void check_nonzero(std::int32_t x) {
  if (x == 0) [[unlikely]]
    throw ReciprocalError("x should be nonzero");
}

// Long rows would leave 32 bits: the sums run in 64 bits and stop at
// 2^31 - 1, which leaves every sum that fits as it was.
constexpr std::uint64_t LANE_SUM_CAP = 2147483647;

template <typename T>
std::int32_t abs_sum(std::int32_t zero_point, std::span<const T> lane) {
  std::uint64_t sum = 0;
  for (const T e : lane) {
    const std::int32_t d = wrapping_sub(static_cast<std::int32_t>(e), zero_point);
    sum = std::min(sum + magnitude(d), LANE_SUM_CAP);
  }
  return static_cast<std::int32_t>(sum);
}

template <typename T>
std::int32_t square_sum(std::int32_t zero_point, std::span<const T> lane) {
  std::uint64_t sum = 0;
  for (const T e : lane) {
    const std::uint64_t d = magnitude(wrapping_sub(static_cast<std::int32_t>(e), zero_point));
    // A square is at most 2^62, so capping after each addition keeps the 64-bit sum from wrapping.
    // With a zero point of 0, 33026 elements of 255 reach the cap.
    sum = std::min(sum + d * d, LANE_SUM_CAP);
  }
  return static_cast<std::int32_t>(sum);
}

}  // namespace

namespace reciprocal_detail {
// Needs x != 0: for 0 the leading-zero count is 32 and the shift by it undefined.
std::pair<std::int32_t, std::int32_t> reciprocal_nonzero(std::int32_t x, std::int32_t x_integer_bits) {
  const std::uint32_t a = magnitude(x);
  const int h = std::countl_zero(a);
  const auto t = static_cast<std::int32_t>((a << h) - 0x80000000u);
  // Half the normalized magnitude, in [0.5, 1) with no integer bits; the 64-bit sum avoids
  // overflow. For x = 3, h is 30 and this is 0.75.
  const auto half_den = static_cast<std::int32_t>((std::int64_t{t} + 2147483648LL) / 2);
  std::int32_t r = wrapping_add(F2_48_17, saturating_rounding_doubling_high_mul(half_den, F2_NEG_32_17));
  for (int i = 0; i < RECIPROCAL_STEPS; ++i) {
    const std::int32_t p = saturating_rounding_doubling_high_mul(half_den, r);
    const std::int32_t q = wrapping_sub(F2_ONE, p);
    // Newton step r += r * (1 - half_den * r). The product of two F2 values is F4, so it is
    // shifted by 2 before the addition.
    r = wrapping_add(r, saturating_left_shift(saturating_rounding_doubling_high_mul(r, q), 2));
  }
  // Doubling the F2 result and reading it with no integer bits halves its value: for x = 3 and 31
  // integer bits, 1.3333 becomes 0.6667, with shift 1. Powers of two would give exactly 1.0 and
  // saturate.
  const std::int32_t m = saturating_left_shift(r, 1);
  return {x > 0 ? m : wrapping_neg(m), x_integer_bits - h};
}
}  // namespace reciprocal_detail

std::pair<std::int32_t, std::int32_t> reciprocal_quantized(std::int32_t x, std::int32_t x_integer_bits) {
  check_nonzero(x);
  return reciprocal_detail::reciprocal_nonzero(x, x_integer_bits);
}

std::pair<std::int32_t, std::int32_t> reciprocal_quantized_hw(std::int32_t x, std::int32_t x_integer_bits,
                                                              ArchitectureKind kind) {
  check_nonzero(x);
  const std::uint32_t a = magnitude(x);
  const std::int32_t shift = x_integer_bits - std::countl_zero(a);
  // The magnitude's bit pattern as fixed point: -2^31 stays that pattern.
  const float v = fxp_to_fp(static_cast<std::int32_t>(a), static_cast<std::uint32_t>(x_integer_bits), kind);
  const std::uint32_t y = fp32_divide_unit(F32_ONE_BITS, std::bit_cast<std::uint32_t>(v));
  std::int32_t raw = wrapping_shl(scaled_to_i32(y, 31), static_cast<std::uint32_t>(shift));
  // A power of two lands on 2^31 and wraps: for x = 2 with 31 integer bits, 0.5 is 2^30, and
  // shifting by 1 gives the minimum. It is replaced before the sign is applied.
  if (raw == I32_MIN) raw = I32_MAX;
  return {x > 0 ? raw : wrapping_neg(raw), shift};
}

std::pair<std::int32_t, std::int32_t> reciprocal_quantized_hw(std::int32_t x, std::int32_t x_integer_bits) {
  return reciprocal_quantized_hw(x, x_integer_bits, global_config().architecture_kind());
}

std::pair<std::int32_t, std::int32_t> inv_sqrt_quantized_multiplier(std::int32_t input, std::int32_t reverse_shift) {
  check(input >= 0, "input >= 0");
  // 0 would fail the range check in the normalization, and 1 would need a multiplier of 2^31.
  if (input < 2) return {I32_MAX, 0};
  const auto [normalized, s] = normalize_inv_sqrt_input(input);
  // The halved mantissa read as F3 is a value v in [0.25, 1), so its inverse root lies in (1, 2];
  // half is v / 2.
  const std::int32_t half = rounding_right_shift(normalized >> 1, 1);
  std::int32_t x = F3_ONE;
  for (int i = 0; i < INV_SQRT_STEPS; ++i) {
    const std::int32_t x2 = saturating_rounding_doubling_high_mul(x, x);
    const std::int32_t x3 = saturating_left_shift(saturating_rounding_doubling_high_mul(x2, x), 6);
    const std::int32_t a = saturating_rounding_doubling_high_mul(F3_ONE_AND_HALF, x);
    const std::int32_t b = saturating_rounding_doubling_high_mul(half, x3);
    // Newton step x = 1.5 * x - (v / 2) * x^3, both terms in F6 until this shift.
    x = saturating_left_shift(wrapping_sub(a, b), 3);
  }
  return finish_inv_sqrt(saturating_rounding_doubling_high_mul(x, F0_INV_SQRT2), s, reverse_shift);
}

std::pair<std::int32_t, std::int32_t> inv_sqrt_quantized_multiplier_hw(std::int32_t input, std::int32_t reverse_shift,
                                                                       ArchitectureKind kind) {
  check(input >= 0, "input >= 0");
  if (input < 2) return {I32_MAX, 0};
  const auto [normalized, s] = normalize_inv_sqrt_input(input);
  const float v = fxp_to_fp(normalized >> 1, 3, kind);
  const std::uint32_t root = fp32_sqrt_unit(std::bit_cast<std::uint32_t>(v));
  const std::uint32_t y = fp32_divide_unit(F32_ONE_BITS, root);
  // 28 fractional bits match the F3 result of the fixed-point loop, so both paths share the same
  // final scaling. The factor 1/sqrt(2) makes up for the halved mantissa.
  const std::int32_t raw = scaled_to_i32(y, 28);
  return finish_inv_sqrt(saturating_rounding_doubling_high_mul(raw, F0_INV_SQRT2), s, reverse_shift);
}

std::pair<std::int32_t, std::int32_t> inv_sqrt_quantized_multiplier_hw(std::int32_t input, std::int32_t reverse_shift) {
  return inv_sqrt_quantized_multiplier_hw(input, reverse_shift, global_config().architecture_kind());
}

std::pair<std::int32_t, std::int32_t> reciprocal_by_architecture(std::int32_t x, ArchitectureKind kind) {
  // Answered here because both reciprocal routines throw on 0.
  if (x == 0) return {I32_MAX, 0};
  const auto [multiplier, shift] =
      kind == ArchitectureKind::TavrinB0 ? reciprocal_quantized_hw(x, 31, kind) : reciprocal_quantized(x, 31);
  // The callees count right shifts as positive; the result counts them as negative, so x = 3
  // returns -1.
  return {multiplier, -shift};
}

std::pair<std::int32_t, std::int32_t> reciprocal_by_architecture(std::int32_t x) {
  return reciprocal_by_architecture(x, global_config().architecture_kind());
}

std::pair<std::int32_t, std::int32_t> inv_sqrt_by_architecture(std::int32_t x, ArchitectureKind kind) {
  // A reverse_shift of -1 negates s in the same way: 1600 has s = 2 and returns -2.
  return kind == ArchitectureKind::TavrinB0 ? inv_sqrt_quantized_multiplier_hw(x, -1, kind)
                                            : inv_sqrt_quantized_multiplier(x, -1);
}

std::pair<std::int32_t, std::int32_t> inv_sqrt_by_architecture(std::int32_t x) {
  return inv_sqrt_by_architecture(x, global_config().architecture_kind());
}

std::int32_t lane_abs_sum(std::int32_t zero_point, std::span<const std::uint8_t> lane) {
  return abs_sum(zero_point, lane);
}
std::int32_t lane_abs_sum(std::int32_t zero_point, std::span<const std::int8_t> lane) {
  return abs_sum(zero_point, lane);
}
std::int32_t lane_square_sum(std::int32_t zero_point, std::span<const std::uint8_t> lane) {
  return square_sum(zero_point, lane);
}
std::int32_t lane_square_sum(std::int32_t zero_point, std::span<const std::int8_t> lane) {
  return square_sum(zero_point, lane);
}

}  // namespace halcyte
