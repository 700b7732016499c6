#pragma once
// The conversions of float_conversion.hpp over contiguous runs: out[i] =
// conversion(in[i]) for i below in.size(), bit for bit the scalar results on
// every instruction set (alu_isa.hpp). `out` holds at least in.size()
// elements (panics otherwise); the two do not overlap.

#include <span>

#include "base/small_types.hpp"

namespace halcyte {

void f32_to_bf16(std::span<const float> in, std::span<bf16> out);
void bf16_to_f32(std::span<const bf16> in, std::span<float> out);
void f8_e4_from_f32(std::span<const float> in, std::span<f8_e4> out);
void f8_e5_from_f32(std::span<const float> in, std::span<f8_e5> out);
void f8_e4_to_f32(std::span<const f8_e4> in, std::span<float> out);
void f8_e5_to_f32(std::span<const f8_e5> in, std::span<float> out);

}  // namespace halcyte
