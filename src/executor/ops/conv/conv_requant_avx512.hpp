#pragma once
// requantize_channels' AVX-512 lanes, for kernels that requantize their sums
// while they are still in registers. Only for code that runs where the CPU
// has AVX-512 (F, BW, DQ, VL); each lane is exactly
// multiply_by_quantized_multiplier plus the output zero point, saturated.

#include <immintrin.h>

#include <cstdint>
#include <memory>
#include <type_traits>

#include "base/isa_sections.hpp"
#include "executor/ops/conv/conv_requant.hpp"
#include "npu_alu/fixed_point.hpp"

namespace halcyte {

// Sixteen channels' factors as lanes() prepares them, kept as plain
// integers so that a kernel loads them into its own registers.
struct alignas(64) RequantVector {
  std::int32_t multiplier[16], left[16], threshold[16], right[16], mask[16], half[16];
};

struct ChannelVectors {
  std::unique_ptr<RequantVector[]> vectors;
  bool left = false;  // some shift is positive
};

// The factors of channels [0, 16 * vectors), 16 a vector; lanes past
// `channels` get multiplier 0 and shift 0. Stops before anything is
// computed, as requantize_channels does. On any CPU; the AVX2 tiles take a
// vector's halves.
ChannelVectors channel_vectors(const ChannelFactors& f, std::uint64_t channels, std::uint64_t vectors);

}  // namespace halcyte

HALCYTE_ISA_AVX512_BEGIN
namespace halcyte::avx512_requant {

// The lanes of avx2_requant (conv_requant_avx2.hpp) at twice the width, the
// same operations.
struct Lanes {
  __m512i multiplier, left, threshold, right, mask, half;
};

inline __m512i widen_shifts(const std::int8_t* s) {
  return _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
}

inline Lanes lanes(__m512i multiplier, __m512i shift) {
  const __m512i zero = _mm512_setzero_si512();
  Lanes f;
  f.multiplier = multiplier;
  f.left = _mm512_min_epi32(_mm512_max_epi32(shift, zero), _mm512_set1_epi32(32));
  f.threshold = _mm512_srlv_epi32(_mm512_set1_epi32(I32_MAX), f.left);
  f.right = _mm512_max_epi32(_mm512_sub_epi32(zero, shift), zero);
  f.mask = _mm512_sub_epi32(_mm512_sllv_epi32(_mm512_set1_epi32(1), f.right), _mm512_set1_epi32(1));
  f.half = _mm512_srli_epi32(f.mask, 1);
  return f;
}

inline Lanes load(const RequantVector& from) {
  return {_mm512_load_si512(from.multiplier), _mm512_load_si512(from.left), _mm512_load_si512(from.threshold),
          _mm512_load_si512(from.right),      _mm512_load_si512(from.mask), _mm512_load_si512(from.half)};
}

inline __m512i high_mul_even(__m512i a, __m512i b) {
  const __m512i p = _mm512_add_epi64(_mm512_mul_epi32(a, b), _mm512_set1_epi64(std::int64_t{1} << 30));
  return _mm512_srli_epi64(p, 31);
}

template <bool LEFT>
inline __m512i apply(__m512i x, const Lanes& f) {
  if constexpr (LEFT) {
    const __mmask16 above = _mm512_cmpgt_epi32_mask(x, f.threshold);
    const __mmask16 below = _mm512_cmpgt_epi32_mask(_mm512_sub_epi32(_mm512_setzero_si512(), f.threshold), x);
    x = _mm512_mask_blend_epi32(above, _mm512_sllv_epi32(x, f.left), _mm512_set1_epi32(I32_MAX));
    x = _mm512_mask_blend_epi32(below, x, _mm512_set1_epi32(I32_MIN));
  }
  const __m512i even = high_mul_even(x, f.multiplier);
  const __m512i odd = high_mul_even(_mm512_srli_epi64(x, 32), _mm512_srli_epi64(f.multiplier, 32));
  __m512i v = _mm512_mask_blend_epi32(0xaaaa, even, _mm512_slli_epi64(odd, 32));
  const __mmask16 wrapped = _mm512_cmpeq_epi32_mask(v, _mm512_set1_epi32(I32_MIN));
  v = _mm512_mask_blend_epi32(wrapped, v, _mm512_set1_epi32(I32_MAX));
  const __m512i remainder = _mm512_and_si512(v, f.mask);
  const __m512i threshold = _mm512_sub_epi32(f.half, _mm512_srai_epi32(v, 31));
  const __mmask16 up = _mm512_cmpgt_epi32_mask(remainder, threshold);
  const __m512i shifted = _mm512_srav_epi32(v, f.right);
  return _mm512_mask_add_epi32(shifted, up, shifted, _mm512_set1_epi32(1));
}

// The lanes of `keep` plus the zero point, saturated to T, to out[0..16).
template <typename T>
inline void store_saturated(T* out, __m512i v, __m512i zero_point, __mmask16 keep = 0xffff) {
  v = _mm512_add_epi32(v, zero_point);
  if constexpr (std::is_signed_v<T>)
    _mm512_mask_cvtsepi32_storeu_epi8(out, keep, v);
  else
    _mm512_mask_cvtusepi32_storeu_epi8(out, keep, _mm512_max_epi32(v, _mm512_setzero_si512()));
}

}  // namespace halcyte::avx512_requant
HALCYTE_ISA_AVX512_END
