#pragma once
// The fast paths of the float softmax: of rows and of strided lanes, in
// parallel over rows and vectorised (the layer normalization's rows are
// ops/normalization/layer_norm_rows.hpp). Each row keeps the plain kernels'
// arithmetic: its maximum by the same routine (softmax_row_max), the same
// exponential (softmax_exp, which the plain softmax takes too), its sums
// left to right from +0.0 (rows are summed side by side, one per vector
// lane, never split), true divisions. So they give the plain kernels' bits.
//
// The instruction set is the calling thread's (kernel_isa(), the choice
// ops/common/kernel_choice.hpp holds: SSE2, or AVX2 from it up where the
// processor fuses multiply-adds); no result depends on it or on the thread
// count, in any bit but a NaN's sign and payload.

#include <cmath>
#include <cstdint>

namespace halcyte {

// e^x in single precision within 1.08 units in the last place (every float
// checked): +0 below about -103.97, +infinity above about 88.72, subnormal
// results rounded once, e^0 = 1, a NaN quieted with its payload. It stands
// in for the C library's expf, several lanes at a time. Its own steps are
// fused multiply-adds, each rounded once on every path.
float softmax_exp(float x);

// One step of a softmax maximum, m the maximum so far: a NaN maximum stays,
// a NaN value takes over, and of equal values the later wins. The plain
// strided lanes and every walk of a row take it.
inline float softmax_max_step(float m, float x) { return std::isnan(m) || x < m ? m : x; }

// The maximum of x[i] * beta over a row of n >= 1 floats by softmax_max_step,
// as both paths find it (row_max of float_row_kernels.hpp, which the fast
// kernels inline): a row with a NaN gives its first NaN, that of x[i] * beta
// (quieted, its sign and payload kept) or, for a beta of 1, x[i] as it is;
// any other the largest value, of a zero's two signs either (no x - m tells
// them apart).
float softmax_row_max(const float* x, std::uint64_t n, float beta);

// Softmax of `rows` rows of n >= 1 floats at x to y (y may be x), each
// element scaled by beta first.
void softmax_rows_fast(const float* x, float* y, std::uint64_t rows, std::uint64_t n, float beta);

// Softmax along the middle axis of a row-major [outer, n, inner] block (n >=
// 1), x to y (y may be x).
void softmax_strided_fast(const float* x, float* y, std::uint64_t outer, std::uint64_t n, std::uint64_t inner,
                          float beta);

}  // namespace halcyte
