#pragma once
// The NPU's conversions between f32 and signed 32-bit fixed point (x with w
// integer bits stands for x / 2^(31 - w)), and the second generation's view
// of a stored f32. Pure; the forms without an architecture read the
// process-wide configuration at every call.
//
// Stops: an integer width of 32 or more ("assertion failed: integer_width <
// 32").

#include <cstdint>

#include "npu_config/config.hpp"

namespace halcyte {

// Whether rounding to nearest even adds one to a significand, from the code
// 8 * lsb + 4 * guard + 2 * round + sticky (the bits below the kept ones).
constexpr bool round_nearest_even_increment(unsigned code) { return code == 5 || code == 6 || code == 7 || code >= 12; }

// x * 2^(31 - integer_width) rounded half away from zero and saturated; NaN
// gives the limit of its sign.
std::int32_t fp_to_fxp(std::uint32_t integer_width, float x);

// The value of x rounded to f32: to nearest even on the second generation,
// elsewhere up only when both bits below the kept ones are set. Exact for
// -2^31; never subnormal or infinite.
float fxp_to_fp(std::int32_t x, std::uint32_t integer_width, ArchitectureKind kind);
float fxp_to_fp(std::int32_t x, std::uint32_t integer_width);

// Second generation: subnormals become signed zeros and every NaN the
// canonical 0x7fc00000. Other architectures: x unchanged.
float normalize_npu_f32(float x, ArchitectureKind kind);
float normalize_npu_f32(float x);

// The NPU's float summation step: normalize_npu_f32(a + b).
float npu_f32_sum(float a, float b, ArchitectureKind kind);
float npu_f32_sum(float a, float b);
// The NPU's float maximum: +0 wins over -0, a NaN operand is the result.
float npu_f32_max(float a, float b);

}  // namespace halcyte
