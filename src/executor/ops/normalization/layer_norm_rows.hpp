#pragma once
// The fast path of LayerNormalization over rows of 32-bit floats, in
// parallel over rows and vectorised: the rows' two sums side by side, one
// row per vector lane and each left to right from +0.0 (never split), then
// the affine step with true divisions. So it gives the plain loops' bits
// (layer_normalization.cpp), on every instruction set (the calling thread's
// kernel_isa(): SSE2, or AVX2 from it up where the processor fuses
// multiply-adds) and thread count, in every bit but a NaN's sign and payload.

#include <cstdint>

namespace halcyte {

// Layer normalization of `rows` rows of n >= 1 floats at x to y (y may be
// x), scale and bias holding n floats each.
void layer_norm_rows_fast(const float* x, float* y, std::uint64_t rows, std::uint64_t n, const float* scale,
                          const float* bias, float epsilon);

}  // namespace halcyte
