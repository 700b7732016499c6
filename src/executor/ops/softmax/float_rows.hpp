#pragma once
// The fast paths of the float row operators: the softmax of rows and of
// strided lanes and the layer normalization of rows, in parallel over rows
// and vectorised. Each row keeps the plain kernels' arithmetic: its maximum
// by the same rule, the same exponential (softmax_exp, which the plain
// softmax takes too), its sums left to right from +0.0 (rows are summed side
// by side, one per vector lane, never split), true divisions. So they give
// the plain kernels' bits.
//
// The instruction set is the calling thread's (kernel_isa(), the choice
// ops/common/kernel_choice.hpp holds: SSE2, or AVX2 from it up where the
// processor fuses multiply-adds); no result depends on it or on the thread
// count, in any bit but a NaN's sign and payload.

#include <cstdint>

namespace halcyte {

// e^x in single precision within 1.08 units in the last place (every float
// checked): +0 below about -103.97, +infinity above about 88.72, subnormal
// results rounded once, e^0 = 1, a NaN quieted with its payload. It stands
// in for the C library's expf, several lanes at a time. Its own steps are
// fused multiply-adds, each rounded once on every path.
float softmax_exp(float x);

// Softmax of `rows` rows of n >= 1 floats at x to y (y may be x), each
// element scaled by beta first.
void softmax_rows_fast(const float* x, float* y, std::uint64_t rows, std::uint64_t n, float beta);

// Softmax along the middle axis of a row-major [outer, n, inner] block (n >=
// 1), x to y (y may be x).
void softmax_strided_fast(const float* x, float* y, std::uint64_t outer, std::uint64_t n, std::uint64_t inner,
                          float beta);

// Layer normalization of `rows` rows of n >= 1 floats at x to y (y may be
// x), scale and bias holding n floats each.
void layer_norm_rows_fast(const float* x, float* y, std::uint64_t rows, std::uint64_t n, const float* scale,
                          const float* bias, float epsilon);

}  // namespace halcyte
