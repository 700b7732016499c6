#include "executor/ops/softmax/float_rows.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/common/row_lanes.hpp"
#include "executor/ops/softmax/exp_constants.hpp"

namespace halcyte {

// The kernels once per instruction set (float_row_kernels.hpp), in that
// set's namespace of row_lanes.hpp under its target options.
HALCYTE_ROW_LANES_AVX2_BEGIN
#include "executor/ops/softmax/float_row_kernels.hpp"
HALCYTE_ROW_LANES_AVX2_END

HALCYTE_ROW_LANES_AVX512_BEGIN
#include "executor/ops/softmax/float_row_kernels.hpp"
HALCYTE_ROW_LANES_AVX512_END

namespace row_lanes_sse2 {
#include "executor/ops/softmax/float_row_kernels.hpp"
}  // namespace row_lanes_sse2

namespace {

struct FloatRowKernels {
  std::uint64_t block;
  void (*softmax)(const float*, float*, std::uint64_t, std::uint64_t, float);
  void (*columns)(const float*, float*, std::uint64_t, std::uint64_t, std::uint64_t, float);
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
    return {row_lanes_avx512::SOFTMAX_BLOCK, row_lanes_avx512::softmax_rows, row_lanes_avx512::softmax_columns};
  if (kernel_isa() == KernelIsa::Sse2 || !has_fma())
    return {row_lanes_sse2::SOFTMAX_BLOCK, row_lanes_sse2::softmax_rows, row_lanes_sse2::softmax_columns};
  return {row_lanes_avx2::SOFTMAX_BLOCK, row_lanes_avx2::softmax_rows, row_lanes_avx2::softmax_columns};
}

// Elements one item of the pool takes at least. The row softmax's items are
// larger: its blocks divide the rows of the block before along with their
// own work, which the first block of an item cannot, and the last block of
// an item divides alone, so an item holds a few blocks.
constexpr std::uint64_t ITEM_ELEMENTS = 16384;
constexpr std::uint64_t SOFTMAX_ITEM_ELEMENTS = 65536;

}  // namespace

float softmax_exp(float x) { return has_fma() ? row_lanes_avx2::exp_one(x) : row_lanes_sse2::exp_one(x); }

// The plain softmax's maximum: the kernels' row_max on the set every x86-64
// processor runs, so that the plain path takes no instruction set from its
// caller.
float softmax_row_max(const float* x, std::uint64_t n, float beta) {
  return beta == 1.0F ? row_lanes_sse2::row_max<true>(x, n, beta) : row_lanes_sse2::row_max<false>(x, n, beta);
}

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
  constexpr std::uint64_t WIDTH = row_lanes_sse2::SOFTMAX_COLUMNS;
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

}  // namespace halcyte
