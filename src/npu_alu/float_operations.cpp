/*
 * Converts between f32 and 32-bit fixed point by integer steps on the bit patterns or by exact
 * scaling in double, and models the NPU's float sum and maximum. The architecture kind selects the
 * rounding and whether stored values are normalised; overloads without it fetch it from the global
 * configuration and forward.
 */
#include "npu_alu/float_operations.hpp"

#include <bit>
#include <cmath>

#include "base/panic.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_config/global.hpp"

namespace halcyte {
namespace {

void check_integer_width(std::uint32_t integer_width) { check(integer_width < 32, "integer_width < 32"); }

}  // namespace

std::int32_t fp_to_fxp(std::uint32_t integer_width, float x) {
  check_integer_width(integer_width);
  // NaN must leave first: it fails both saturation comparisons below and would reach an undefined
  // integer cast.
  if (std::isnan(x)) return std::signbit(x) ? I32_MIN : I32_MAX;
  // Scaling a float by a power of two is exact in double, so only `round` loses bits. With width
  // 1, 1.0 becomes 2^30; with width 0 it reaches 2^31 and saturates.
  const double y = std::round(std::ldexp(static_cast<double>(x), 31 - static_cast<int>(integer_width)));
  if (y >= 2147483647.0) return I32_MAX;
  if (y <= -2147483648.0) return I32_MIN;
  return static_cast<std::int32_t>(y);
}

float fxp_to_fp(std::int32_t x, std::uint32_t integer_width, ArchitectureKind kind) {
  check_integer_width(integer_width);
  const std::uint32_t sign = x < 0 ? 0x80000000u : 0u;
  if (x == I32_MIN) return std::bit_cast<float>(sign | ((integer_width + 127) << 23));
  if (x == 0) return 0.0f;
  const std::uint32_t a = x < 0 ? 0u - static_cast<std::uint32_t>(x) : static_cast<std::uint32_t>(x);
  // Moves the leading one to bit 30, so n >> 7 is a 24-bit significand and seven bits are left for
  // rounding. I32_MIN, whose magnitude needs bit 31, has already returned.
  const int i = std::countl_zero(a) - 1;
  const std::uint32_t n = a << i;
  std::uint32_t significand = n >> 7;
  const unsigned lsb = (n >> 7) & 1;
  const unsigned guard = (n >> 6) & 1;
  const unsigned round = (n >> 5) & 1;
  const unsigned sticky = (n & 0x1f) != 0 ? 1 : 0;
  if (kind.is_ostraval())
    significand += round_nearest_even_increment(8 * lsb + 4 * guard + 2 * round + sticky) ? 1 : 0;
  else
    significand += guard & round;
  // For x = 1 and width 31, i is 30 and the exponent 127, giving 1.0. Unsigned wraparound in the
  // subtraction is undone by adding 126.
  std::uint32_t exponent = integer_width - static_cast<std::uint32_t>(i) + 126;
  // Rounding 0xffffff up carries to 2^24; the masked fraction is then zero, so the exponent must
  // take the carry.
  if (significand == (1u << 24)) ++exponent;
  return std::bit_cast<float>(sign | (exponent << 23) | (significand & 0x7fffff));
}

float fxp_to_fp(std::int32_t x, std::uint32_t integer_width) {
  return fxp_to_fp(x, integer_width, global_config().architecture_kind());
}

float normalize_npu_f32(float x, ArchitectureKind kind) {
  if (!kind.is_ostraval()) return x;
  const auto bits = std::bit_cast<std::uint32_t>(x);
  if ((bits & 0x7f800000) == 0) return std::bit_cast<float>(bits & 0x80000000u);
  if (std::isnan(x)) return std::bit_cast<float>(0x7fc00000u);
  return x;
}

float normalize_npu_f32(float x) { return normalize_npu_f32(x, global_config().architecture_kind()); }

float npu_f32_sum(float a, float b, ArchitectureKind kind) { return normalize_npu_f32(a + b, kind); }

float npu_f32_sum(float a, float b) { return normalize_npu_f32(a + b); }

float npu_f32_max(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) ? a : b;
  // Zeros compare equal, so the comparison below would return -0 for (-0, +0).
  if (a == 0.0F && b == 0.0F) return std::signbit(a) ? b : a;
  return b > a ? b : a;
}

}  // namespace halcyte
