#include "executor/ops/softmax/float_rows.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"

namespace halcyte {

namespace {

// The exponential's constants: log2(e); 1.5 * 2^23, whose addition rounds to
// an integer; ln 2 as a part of 16 significant bits and the rest; and the
// polynomial (e^r - 1 - r) / r^2 ~ C2 + C3 r + ... + C6 r^4, fitted on
// |r| <= ln2 / 2 (relative error of e^r about 1e-8 before rounding).
constexpr float EXP_LOG2E = 0x1.715476p+0F;
constexpr float EXP_ROUNDER = 0x1.8p+23F;
constexpr float EXP_LN2_HIGH = 0x1.62e4p-1F;
constexpr float EXP_LN2_LOW = 0x1.7f7d1cp-20F;
constexpr float EXP_C2 = 0x1p-1F;
constexpr float EXP_C3 = 0x1.5554dep-3F;
constexpr float EXP_C4 = 0x1.55551ap-5F;
constexpr float EXP_C5 = 0x1.120b62p-7F;
constexpr float EXP_C6 = 0x1.6d10fcp-10F;
// Below EXP_LOWEST every e^x rounds to +0, above EXP_HIGHEST to +infinity.
constexpr float EXP_LOWEST = -104.0F;
constexpr float EXP_HIGHEST = 89.0F;

}  // namespace

// The kernels once per instruction set (float_row_kernels.hpp), each with
// its vector types and transposition.
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace float_rows_avx2 {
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
#include "executor/ops/softmax/float_row_kernels.hpp"
}  // namespace float_rows_avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
// The compiler's own intrinsics seed their results with an undefined value,
// which its flow analysis then reports as read uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace float_rows_avx512 {
typedef float V __attribute__((vector_size(64)));
typedef std::int32_t IV __attribute__((vector_size(64)));
// Columns j to j + 15 of the rows at p[0..15]: t[c] holds column j + c,
// lane r row r. Pairs and then quads of rows are interleaved within each
// 128-bit lane, and two rounds of lane shuffles gather each column's quads.
inline void load_columns(const float* const* p, std::uint64_t j, V (&t)[16]) {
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
#include "executor/ops/softmax/float_row_kernels.hpp"
}  // namespace float_rows_avx512
#pragma GCC diagnostic pop
#pragma GCC pop_options

namespace float_rows_sse2 {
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
#include "executor/ops/softmax/float_row_kernels.hpp"
}  // namespace float_rows_sse2

namespace {

struct FloatRowKernels {
  std::uint64_t block;
  std::uint64_t norm_block;
  void (*softmax)(const float*, float*, std::uint64_t, std::uint64_t, float);
  void (*columns)(const float*, float*, std::uint64_t, std::uint64_t, std::uint64_t, float);
  void (*layer_norm)(const float*, float*, std::uint64_t, std::uint64_t, const float*, const float*, float);
};

// The AVX2 kernels fuse their multiply-adds in the processor's own
// instruction; without it they would be the SSE2 kernels' per-lane ones.
// Kept here: softmax_exp asks for every element.
bool has_fma() {
  static const bool fma = cpu_fuses_multiply_adds();
  return fma;
}

FloatRowKernels kernels() {
  if (kernel_isa() == KernelIsa::Avx512)
    // The normalization's two sums gain nothing from the wider lanes.
    return {float_rows_avx512::SOFTMAX_BLOCK, float_rows_avx2::BLOCK, float_rows_avx512::softmax_rows,
            float_rows_avx512::softmax_columns, float_rows_avx2::layer_norm_block};
  if (kernel_isa() == KernelIsa::Sse2 || !has_fma())
    return {float_rows_sse2::SOFTMAX_BLOCK, float_rows_sse2::BLOCK, float_rows_sse2::softmax_rows,
            float_rows_sse2::softmax_columns, float_rows_sse2::layer_norm_block};
  return {float_rows_avx2::SOFTMAX_BLOCK, float_rows_avx2::BLOCK, float_rows_avx2::softmax_rows,
          float_rows_avx2::softmax_columns, float_rows_avx2::layer_norm_block};
}

// Elements one item of the pool takes at least, in whole blocks of rows.
// The softmax's items are larger: its blocks divide the rows of the block
// before along with their own work, which the first block of an item cannot.
constexpr std::uint64_t ITEM_ELEMENTS = 16384;
// The last block of an item divides alone, so an item holds a few blocks.
constexpr std::uint64_t SOFTMAX_ITEM_ELEMENTS = 65536;

// body(first, count) over runs of whole blocks of `rows` rows of n, each
// run at least `item_elements` elements where there are enough, in parallel.
template <typename Body>
void for_row_blocks(std::uint64_t rows, std::uint64_t n, std::uint64_t block, std::uint64_t item_elements, Body body) {
  const std::uint64_t blocks = (rows + block - 1) / block;
  const std::uint64_t per_item = std::max<std::uint64_t>(1, item_elements / std::max<std::uint64_t>(1, block * n));
  try_parallel_for_chunks(blocks, per_item, [&](std::uint64_t first, std::uint64_t last) {
    body(first * block, std::min(last * block, rows) - first * block);
  });
}

}  // namespace

float softmax_exp(float x) { return has_fma() ? float_rows_avx2::exp_one(x) : float_rows_sse2::exp_one(x); }

void softmax_rows_fast(const float* x, float* y, std::uint64_t rows, std::uint64_t n, float beta) {
  const FloatRowKernels k = kernels();
  // Few items, since an item's first block finds its maxima in a pass of
  // its own and its last block divides alone; but each thread's share in two
  // where they stay above the least item, so that a thread that comes late
  // leaves its second half to the others.
  const std::uint64_t blocks = (rows + k.block - 1) / k.block;
  const std::uint64_t workers = static_cast<std::uint64_t>(std::max(1, parallel_workers()));
  const std::uint64_t share = (blocks + workers - 1) / workers;
  const std::uint64_t halves = workers > 1 ? 2 : 1;
  const std::uint64_t least =
      std::max<std::uint64_t>(1, SOFTMAX_ITEM_ELEMENTS / std::max<std::uint64_t>(1, k.block * n));
  // Dealt by thread slot: a thread takes the rows it had on the last call.
  try_parallel_for_shares(blocks, std::max(least, (share + halves - 1) / halves),
                          [&](std::uint64_t first, std::uint64_t last) {
                            const std::uint64_t row = first * k.block;
                            k.softmax(x + row * n, y + row * n, std::min(last * k.block, rows) - row, n, beta);
                          });
}

void softmax_strided_fast(const float* x, float* y, std::uint64_t outer, std::uint64_t n, std::uint64_t inner,
                          float beta) {
  const FloatRowKernels k = kernels();
  constexpr std::uint64_t WIDTH = float_rows_sse2::SOFTMAX_COLUMNS;
  const std::uint64_t per_block = (inner + WIDTH - 1) / WIDTH;
  const std::uint64_t per_item = std::max<std::uint64_t>(1, ITEM_ELEMENTS / std::max<std::uint64_t>(1, WIDTH * n));
  try_parallel_for_chunks(outer * per_block, per_item, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t item = first; item < last; ++item) {
      const std::uint64_t o = item / per_block;
      const std::uint64_t c = item % per_block * WIDTH;
      const std::uint64_t at = o * n * inner + c;
      k.columns(x + at, y + at, n, inner, std::min(WIDTH, inner - c), beta);
    }
  });
}

void layer_norm_rows_fast(const float* x, float* y, std::uint64_t rows, std::uint64_t n, const float* scale,
                          const float* bias, float epsilon) {
  const FloatRowKernels k = kernels();
  for_row_blocks(rows, n, k.norm_block, ITEM_ELEMENTS, [&](std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t r = first; r < first + count; r += k.norm_block)
      k.layer_norm(x + r * n, y + r * n, std::min(k.norm_block, first + count - r), n, scale, bias, epsilon);
  });
}

}  // namespace halcyte
