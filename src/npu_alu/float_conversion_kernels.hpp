#pragma once
// Internal: the AVX2 forms of float_conversion_loops, tails through the
// scalar conversions.

#include <cstddef>

#include "base/small_types.hpp"

namespace halcyte::alu_avx2 {

void f32_to_bf16(const float* in, bf16* out, std::size_t n);
void bf16_to_f32(const bf16* in, float* out, std::size_t n);
void f8_e4_from_f32(const float* in, f8_e4* out, std::size_t n);
void f8_e5_from_f32(const float* in, f8_e5* out, std::size_t n);
void f8_e4_to_f32(const f8_e4* in, float* out, std::size_t n);
void f8_e5_to_f32(const f8_e5* in, float* out, std::size_t n);

}  // namespace halcyte::alu_avx2
