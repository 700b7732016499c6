#pragma once
// requantize_channels' AVX2 lanes, for kernels that requantize their sums
// while they are still in registers. Only for code that runs where the CPU
// has AVX2; each lane is exactly multiply_by_quantized_multiplier plus the
// output zero point, saturated.

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "base/isa_sections.hpp"
#include "npu_alu/fixed_point.hpp"

HALCYTE_ISA_AVX2_BEGIN
namespace halcyte::avx2_requant {

// A multiplier and shift per lane, prepared for apply.
struct Lanes {
  __m256i multiplier;
  __m256i left;       // left-shift count, at most 32 (which clears every bit)
  __m256i threshold;  // |x| above it saturates the left shift: (2^31 - 1) >> left
  __m256i right;      // right-shift count, below 32
  __m256i mask;       // 2^right - 1
  __m256i half;       // (2^right - 1) >> 1
};

// Eight shifts as 32-bit lanes.
inline __m256i widen_shifts(const std::int8_t* s) {
  return _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
}

inline Lanes lanes(__m256i multiplier, __m256i shift) {
  const __m256i zero = _mm256_setzero_si256();
  Lanes f;
  f.multiplier = multiplier;
  f.left = _mm256_min_epi32(_mm256_max_epi32(shift, zero), _mm256_set1_epi32(32));
  f.threshold = _mm256_srlv_epi32(_mm256_set1_epi32(I32_MAX), f.left);
  f.right = _mm256_max_epi32(_mm256_sub_epi32(zero, shift), zero);
  f.mask = _mm256_sub_epi32(_mm256_sllv_epi32(_mm256_set1_epi32(1), f.right), _mm256_set1_epi32(1));
  f.half = _mm256_srli_epi32(f.mask, 1);
  return f;
}

// floor((a * b + 2^30) / 2^31) of the even lanes, in the low halves of the
// 64-bit lanes: bits 31 to 62 of the biased product.
inline __m256i high_mul_even(__m256i a, __m256i b) {
  const __m256i p = _mm256_add_epi64(_mm256_mul_epi32(a, b), _mm256_set1_epi64x(std::int64_t{1} << 30));
  return _mm256_srli_epi64(p, 31);
}

// multiply_by_quantized_multiplier lane by lane. LEFT: some lane's shift is
// positive (without one, the left shift is the identity and is skipped).
template <bool LEFT>
inline __m256i apply(__m256i x, const Lanes& f) {
  if constexpr (LEFT) {
    // x * 2^left saturated: past the threshold either way the shift
    // overflows; within it the bits shifted out are copies of the sign.
    const __m256i above = _mm256_cmpgt_epi32(x, f.threshold);
    const __m256i below = _mm256_cmpgt_epi32(_mm256_sub_epi32(_mm256_setzero_si256(), f.threshold), x);
    const __m256i shifted = _mm256_blendv_epi8(_mm256_sllv_epi32(x, f.left), _mm256_set1_epi32(I32_MAX), above);
    x = _mm256_blendv_epi8(shifted, _mm256_set1_epi32(I32_MIN), below);
  }
  const __m256i even = high_mul_even(x, f.multiplier);
  const __m256i odd = high_mul_even(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(f.multiplier, 32));
  __m256i v = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
  // No true high product is -2^31 (its magnitude stays below 2^31 - 1/2);
  // that value is -2^31 * -2^31 wrapped, which saturates to 2^31 - 1.
  v = _mm256_xor_si256(v, _mm256_cmpeq_epi32(v, _mm256_set1_epi32(I32_MIN)));
  // Rounding half away from zero: up when the dropped bits exceed half, or
  // reach it for a negative value.
  const __m256i remainder = _mm256_and_si256(v, f.mask);
  const __m256i threshold = _mm256_sub_epi32(f.half, _mm256_srai_epi32(v, 31));
  return _mm256_sub_epi32(_mm256_srav_epi32(v, f.right), _mm256_cmpgt_epi32(remainder, threshold));
}

// Eight lanes plus the zero point, saturated to T, to out[0..8).
template <typename T>
inline void store_saturated(T* out, __m256i v, __m256i zero_point) {
  v = _mm256_add_epi32(v, zero_point);
  // The two saturating packs together clamp to T's range.
  const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i bytes = std::is_signed_v<T> ? _mm_packs_epi16(words, words) : _mm_packus_epi16(words, words);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
}

}  // namespace halcyte::avx2_requant
HALCYTE_ISA_AVX2_END
