#pragma once
// Float rows in vector lanes, once per instruction set: the vector layer of
// the row families, the softmax's fast kernels (ops/softmax/float_rows.cpp)
// and the layer normalization's (ops/normalization/layer_norm_rows.cpp).
// Each set's namespace, row_lanes_avx2, row_lanes_avx512 or row_lanes_sse2,
// holds the vector types V (LANES floats) and IV (LANES 32-bit integers),
// load_columns (LANES columns of LANES rows, transposed), the lane operations
// vmax, fused (a * b + c rounded once), any (a mask lane set) and any_below,
// and row_lane_sums.hpp: the loads and stores of whole and partial vectors
// and lane_sums, each row's own sequential sum with LANES rows side by side.
//
// A family's kernels for a set go into that set's namespace, reopened
// between HALCYTE_ROW_LANES_<SET>_BEGIN and _END (the set's section, as
// here; the family's source then compiles outside the unity units), so that
// these helpers inline into them.

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/isa_sections.hpp"

// A set's namespace under its section (base/isa_sections.hpp).
#define HALCYTE_ROW_LANES_AVX2_BEGIN HALCYTE_ISA_AVX2_BEGIN namespace row_lanes_avx2 {
#define HALCYTE_ROW_LANES_AVX2_END \
  }                                \
  HALCYTE_ISA_AVX2_END
#define HALCYTE_ROW_LANES_AVX512_BEGIN HALCYTE_ISA_AVX512_BEGIN namespace row_lanes_avx512 {
#define HALCYTE_ROW_LANES_AVX512_END \
  }                                  \
  HALCYTE_ISA_AVX512_END

namespace halcyte {

HALCYTE_ROW_LANES_AVX2_BEGIN
typedef float V __attribute__((vector_size(32)));
typedef std::int32_t IV __attribute__((vector_size(32)));
// Columns j to j + 7 of the rows at p[0..7]: t[c] holds column j + c, lane
// r row r. Each load brings half a row of four into the half of the vector
// where its row's lanes go, so that two rounds of shuffles finish it.
inline void load_columns(const float* const* p, std::uint64_t j, V (&t)[8]) {
#pragma GCC unroll 2
  for (std::uint64_t h = 0; h < 8; h += 4) {
    const __m256 r0 =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[0] + j + h)), _mm_loadu_ps(p[4] + j + h), 1);
    const __m256 r1 =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[1] + j + h)), _mm_loadu_ps(p[5] + j + h), 1);
    const __m256 r2 =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[2] + j + h)), _mm_loadu_ps(p[6] + j + h), 1);
    const __m256 r3 =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[3] + j + h)), _mm_loadu_ps(p[7] + j + h), 1);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    t[h] = (V)_mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    t[h + 1] = (V)_mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    t[h + 2] = (V)_mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    t[h + 3] = (V)_mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  }
}
inline V vmax(V a, V b) { return (V)_mm256_max_ps((__m256)a, (__m256)b); }
inline V fused(V a, V b, V c) { return (V)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c); }
inline bool any(IV mask) { return _mm256_movemask_ps((__m256)mask) != 0; }
inline bool any_below(V x, float bound) { return any(x < bound); }
#include "executor/ops/common/row_lane_sums.hpp"
HALCYTE_ROW_LANES_AVX2_END

HALCYTE_ROW_LANES_AVX512_BEGIN
typedef float V __attribute__((vector_size(64)));
typedef std::int32_t IV __attribute__((vector_size(64)));
// Columns j to j + 15 of the rows at p[0..15]: t[c] holds column j + c,
// lane r row r. Pairs and then quads of rows are interleaved within each
// 128-bit lane, and two rounds of lane shuffles gather each column's quads.
// Always inlined: as a call, its sixteen columns went through memory.
__attribute__((always_inline)) inline void load_columns(const float* const* p, std::uint64_t j, V (&t)[16]) {
  __m512 r[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(p[i] + j);
  __m512 a[16];
#pragma GCC unroll 8
  for (int k = 0; k < 16; k += 2) {
    a[k] = _mm512_unpacklo_ps(r[k], r[k + 1]);
    a[k + 1] = _mm512_unpackhi_ps(r[k], r[k + 1]);
  }
  __m512 u[16];
#pragma GCC unroll 4
  for (int k = 0; k < 16; k += 4) {
    u[k] = _mm512_shuffle_ps(a[k], a[k + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[k + 1] = _mm512_shuffle_ps(a[k], a[k + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[k + 2] = _mm512_shuffle_ps(a[k + 1], a[k + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[k + 3] = _mm512_shuffle_ps(a[k + 1], a[k + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  // Lane L of u[4k + m] holds rows 4k to 4k + 3 of column 4L + m.
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m) {
    const __m512 even_lo = _mm512_shuffle_f32x4(u[m], u[4 + m], 0x88);
    const __m512 odd_lo = _mm512_shuffle_f32x4(u[m], u[4 + m], 0xdd);
    const __m512 even_hi = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0x88);
    const __m512 odd_hi = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0xdd);
    t[m] = (V)_mm512_shuffle_f32x4(even_lo, even_hi, 0x88);
    t[8 + m] = (V)_mm512_shuffle_f32x4(even_lo, even_hi, 0xdd);
    t[4 + m] = (V)_mm512_shuffle_f32x4(odd_lo, odd_hi, 0x88);
    t[12 + m] = (V)_mm512_shuffle_f32x4(odd_lo, odd_hi, 0xdd);
  }
}
inline V vmax(V a, V b) { return (V)_mm512_max_ps((__m512)a, (__m512)b); }
inline V fused(V a, V b, V c) { return (V)_mm512_fmadd_ps((__m512)a, (__m512)b, (__m512)c); }
inline bool any(IV mask) { return _mm512_movepi32_mask((__m512i)mask) != 0; }
// Straight to a mask register, without a vector of lanes between.
inline bool any_below(V x, float bound) {
  return _mm512_cmp_ps_mask((__m512)x, _mm512_set1_ps(bound), _CMP_LT_OQ) != 0;
}
#include "executor/ops/common/row_lane_sums.hpp"
HALCYTE_ROW_LANES_AVX512_END

namespace row_lanes_sse2 {
typedef float V __attribute__((vector_size(16)));
typedef std::int32_t IV __attribute__((vector_size(16)));
// Columns j to j + 3 of the rows at p[0..3]: t[c] holds column j + c, lane
// r row r.
inline void load_columns(const float* const* p, std::uint64_t j, V (&t)[4]) {
  __m128 r0 = _mm_loadu_ps(p[0] + j);
  __m128 r1 = _mm_loadu_ps(p[1] + j);
  __m128 r2 = _mm_loadu_ps(p[2] + j);
  __m128 r3 = _mm_loadu_ps(p[3] + j);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  t[0] = (V)r0;
  t[1] = (V)r1;
  t[2] = (V)r2;
  t[3] = (V)r3;
}
inline V vmax(V a, V b) { return (V)_mm_max_ps((__m128)a, (__m128)b); }
// a * b + c rounded once, lane by lane: the C library's fmaf, exact on
// every processor.
inline V fused(V a, V b, V c) {
  V r;
  for (int i = 0; i < 4; ++i) r[i] = std::fmaf(a[i], b[i], c[i]);
  return r;
}
inline bool any(IV mask) { return _mm_movemask_ps((__m128)mask) != 0; }
inline bool any_below(V x, float bound) { return any(x < bound); }
#include "executor/ops/common/row_lane_sums.hpp"
}  // namespace row_lanes_sse2

}  // namespace halcyte
