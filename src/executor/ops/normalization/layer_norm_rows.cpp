#include "executor/ops/normalization/layer_norm_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/common/row_lanes.hpp"

namespace halcyte {

// The kernel once per instruction set (layer_norm_row_kernels.hpp), in that
// set's namespace of row_lanes.hpp under its target options: AVX2 and SSE2.
HALCYTE_ROW_LANES_AVX2_BEGIN
#include "executor/ops/normalization/layer_norm_row_kernels.hpp"
HALCYTE_ROW_LANES_AVX2_END

namespace row_lanes_sse2 {
#include "executor/ops/normalization/layer_norm_row_kernels.hpp"
}  // namespace row_lanes_sse2

namespace {

struct LayerNormKernel {
  std::uint64_t block;
  void (*rows)(const float*, float*, std::uint64_t, std::uint64_t, const float*, const float*, float);
};

// The AVX2 kernel from AVX2 up (the two sums gain nothing from AVX-512's
// wider lanes), where the processor fuses multiply-adds, for which
// row_lanes.hpp compiles its AVX2 code too; the SSE2 kernel otherwise.
LayerNormKernel layer_norm_kernel() {
  if (kernel_isa() == KernelIsa::Avx512) return {row_lanes_avx2::LAYER_NORM_BLOCK, row_lanes_avx2::layer_norm_block};
  if (kernel_isa() == KernelIsa::Sse2 || !cpu_fuses_multiply_adds())
    return {row_lanes_sse2::LAYER_NORM_BLOCK, row_lanes_sse2::layer_norm_block};
  return {row_lanes_avx2::LAYER_NORM_BLOCK, row_lanes_avx2::layer_norm_block};
}

// Elements one item of the pool takes at least, in whole blocks of rows.
constexpr std::uint64_t LAYER_NORM_ITEM_ELEMENTS = 16384;

}  // namespace

void layer_norm_rows_fast(const float* x, float* y, std::uint64_t rows, std::uint64_t n, const float* scale,
                          const float* bias, float epsilon) {
  const LayerNormKernel k = layer_norm_kernel();
  const std::uint64_t blocks = (rows + k.block - 1) / k.block;
  const std::uint64_t per_item =
      std::max<std::uint64_t>(1, LAYER_NORM_ITEM_ELEMENTS / std::max<std::uint64_t>(1, k.block * n));
  try_parallel_for_chunks(blocks, per_item, [&](std::uint64_t first_block, std::uint64_t last_block) {
    const std::uint64_t first = first_block * k.block;
    const std::uint64_t last = std::min(last_block * k.block, rows);
    for (std::uint64_t r = first; r < last; r += k.block)
      k.rows(x + r * n, y + r * n, std::min(k.block, last - r), n, scale, bias, epsilon);
  });
}

}  // namespace halcyte
