#pragma once
// Rounding conversions between f32 and the narrow float formats, with the
// NPU's special-value rules, and the small integer narrowing casts. None of
// them fails: every input pattern has a defined result. NaN results are the
// canonical positive patterns f32 0x7fc00000, bf16 0x7fc0, f16 0x7e00,
// f8_e4 0x7f and f8_e5 0x7e, whatever the sign of the input NaN.

#include <cstdint>

#include "base/small_types.hpp"

namespace halcyte {

// bf16 -> f32; bf16 subnormals are flushed to signed zero.
float bf16_to_f32(bf16 x);
// Round to nearest even on the upper half; f32 subnormals give signed zero;
// a finite value may round to infinity.
bf16 f32_to_bf16(float x);
// As f32_to_bf16, but a finite value that rounds to infinity gives the
// largest finite bf16 of its sign (0x7f7f / 0xff7f).
bf16 f32_to_bf16_saturating(float x);

// Exact; subnormals become normal f32 values.
float f16_to_f32(f16 x);
// IEEE round to nearest even: from 65520 up infinity, up to 2^-25 zero.
f16 f32_to_f16(float x);
// Round to nearest even straight from f64 (no intermediate f32 rounding, so
// no double rounding); overflow gives infinity.
f16 f64_to_f16(const double& x);

// Table lookups.
float f8_e4_to_f32(f8_e4 x);
float f8_e5_to_f32(f8_e5 x);
// Round to nearest even; magnitudes of 448 and above (infinity included)
// saturate to 0x7e with the sign.
f8_e4 f8_e4_from_f32(float x);
// Round to nearest even; from 61440 up (and infinities) infinity.
f8_e5 f8_e5_from_f32(float x);

// The multiply-accumulate type code of bf16 operands in the float MAC tree.
constexpr std::uint8_t bf16_mac_type() { return 4; }

// Low four bits, sign-extended: 9 -> -7, 15 -> -1, 16 -> 0.
constexpr i4 cast_i32_to_i4(std::int32_t v) { return i4::from_nibble(static_cast<std::uint8_t>(v & 0x0F)); }
// Two's-complement truncation to the low 8 / 16 bits.
constexpr std::int8_t cast_i32_to_8bit(std::int32_t v) { return static_cast<std::int8_t>(v); }
constexpr std::int16_t cast_i32_to_16bit(std::int32_t v) { return static_cast<std::int16_t>(v); }

}  // namespace halcyte
