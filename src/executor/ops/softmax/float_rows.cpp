#include "executor/ops/softmax/float_rows.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "executor/ops/common/parallel_loop.hpp"
#include "npu_utils/einsum.hpp"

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
#pragma GCC target("avx2")
namespace float_rows_avx2 {
typedef float V __attribute__((vector_size(32)));
typedef std::int32_t IV __attribute__((vector_size(32)));
inline void transpose(V (&r)[8]) {
  __m256 a[8];
  __m256 b[8];
  for (int i = 0; i < 8; ++i) a[i] = (__m256)r[i];
  for (int i = 0; i < 8; i += 2) {
    b[i] = _mm256_unpacklo_ps(a[i], a[i + 1]);
    b[i + 1] = _mm256_unpackhi_ps(a[i], a[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    a[i] = _mm256_shuffle_ps(b[i], b[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    a[i + 1] = _mm256_shuffle_ps(b[i], b[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    a[i + 2] = _mm256_shuffle_ps(b[i + 1], b[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    a[i + 3] = _mm256_shuffle_ps(b[i + 1], b[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = (V)_mm256_permute2f128_ps(a[i], a[i + 4], 0x20);
    r[i + 4] = (V)_mm256_permute2f128_ps(a[i], a[i + 4], 0x31);
  }
}
inline V vmax(V a, V b) { return (V)_mm256_max_ps((__m256)a, (__m256)b); }
inline bool any(IV mask) { return _mm256_movemask_ps((__m256)mask) != 0; }
#include "executor/ops/softmax/float_row_kernels.hpp"
}  // namespace float_rows_avx2
#pragma GCC pop_options

namespace float_rows_sse2 {
typedef float V __attribute__((vector_size(16)));
typedef std::int32_t IV __attribute__((vector_size(16)));
inline void transpose(V (&r)[4]) {
  __m128 a[4];
  for (int i = 0; i < 4; ++i) a[i] = (__m128)r[i];
  _MM_TRANSPOSE4_PS(a[0], a[1], a[2], a[3]);
  for (int i = 0; i < 4; ++i) r[i] = (V)a[i];
}
inline V vmax(V a, V b) { return (V)_mm_max_ps((__m128)a, (__m128)b); }
inline bool any(IV mask) { return _mm_movemask_ps((__m128)mask) != 0; }
#include "executor/ops/softmax/float_row_kernels.hpp"
}  // namespace float_rows_sse2

namespace {

struct FloatRowKernels {
  std::uint64_t block;
  void (*softmax)(const float*, float*, std::uint64_t, std::uint64_t, float);
  void (*columns)(const float*, float*, std::uint64_t, std::uint64_t, std::uint64_t, float);
  void (*layer_norm)(const float*, float*, std::uint64_t, std::uint64_t, const float*, const float*, float);
};

FloatRowKernels kernels() {
  if (einsum_isa() == EinsumIsa::Sse2)
    return {float_rows_sse2::BLOCK, float_rows_sse2::softmax_block, float_rows_sse2::softmax_columns,
            float_rows_sse2::layer_norm_block};
  return {float_rows_avx2::BLOCK, float_rows_avx2::softmax_block, float_rows_avx2::softmax_columns,
          float_rows_avx2::layer_norm_block};
}

// Elements one item of the pool takes at least, in whole blocks of rows.
constexpr std::uint64_t ITEM_ELEMENTS = 16384;

// body(first, count) over the blocks of `rows` rows of n, in parallel.
template <typename Body>
void for_row_blocks(std::uint64_t rows, std::uint64_t n, std::uint64_t block, Body body) {
  const std::uint64_t blocks = (rows + block - 1) / block;
  const std::uint64_t per_item = std::max<std::uint64_t>(1, ITEM_ELEMENTS / std::max<std::uint64_t>(1, block * n));
  try_parallel_for_chunks(blocks, per_item, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t b = first; b < last; ++b) body(b * block, std::min(block, rows - b * block));
  });
}

}  // namespace

float softmax_exp(float x) { return float_rows_sse2::exp_any(float_rows_sse2::splat(x))[0]; }

void softmax_rows_fast(const float* x, float* y, std::uint64_t rows, std::uint64_t n, float beta) {
  const FloatRowKernels k = kernels();
  for_row_blocks(rows, n, k.block, [&](std::uint64_t first, std::uint64_t count) {
    k.softmax(x + first * n, y + first * n, count, n, beta);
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
  for_row_blocks(rows, n, k.block, [&](std::uint64_t first, std::uint64_t count) {
    k.layer_norm(x + first * n, y + first * n, count, n, scale, bias, epsilon);
  });
}

}  // namespace halcyte
