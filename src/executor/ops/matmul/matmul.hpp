#pragma once
// Matrix products of the executor: the batched product of two stacks of
// float matrices, and a product turned into a 1x1 convolution of the
// convolution core.
//
// Errors (Error subclasses), nothing written on failure: the operands' view
// errors; an operand with fewer than two axes (ExecutorError); batch parts
// that do not broadcast ("incompatible shapes: [2, 4, 8], [3, 8, 5]");
// inner sizes that differ ("repeated index with different size"); the
// reshape, bias-type and convolution errors of matmul_as_conv2d.
//
// Thread-safety: no state; concurrent calls are fine.

#include <bit>
#include <cstdint>

#include "base/small_types.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// lhs [.., M, K] x rhs [.., K, N] -> [B, M, N] row-major, B running over the
// broadcast batch axes in row-major order. f32 sums in any order; bf16 from
// +0 in ascending K, the product and every sum rounded to bf16. Instances:
// f32, bf16.
template <typename T>
Buffer batch_matmul(const Tensor& lhs, const Tensor& rhs);

// lhs [d0, ..] (1 to 4 axes) as N, H, W, C with 1s after the first axis,
// rhs [1, .., K, P] as P filters of K channels, a zero bias and the output
// reshaped like lhs; computed by calculate_conv2d (f32, bf16) or
// compute_conv2d (u8, i8). The tensors are only read.
template <typename T>
Buffer matmul_as_conv2d(const Tensor& lhs, const Tensor& rhs, const Tensor& output);

// Whether MatMul runs as a 1x1 convolution: rhs axes before its last two are
// 1, lhs's first size is a power of two, both have at most four axes.
// ExecutorError for an lhs without axes.
bool is_conv_convertible(const Tensor& lhs, const Tensor& rhs);

}  // namespace halcyte

namespace halcyte {

// f32 -> bf16 rounding to nearest even on the upper half; subnormals are
// kept and a NaN keeps its upper bits with the quiet bit set.
inline bf16 bf16_keeping_subnormals(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return bf16{static_cast<std::uint16_t>((bits >> 16) | 0x0040u)};
  return bf16{static_cast<std::uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16)};
}

// How Gemm forms its product: as a 1x1 convolution (an output whose first
// size is a power of two) or batched.
enum class GemmRoute : std::uint8_t { Convolution, Batched };

// y = (op(lhs) x op(rhs)) * alpha + bias * beta, each step rounded in T; op
// exchanges the two axes of an operand when its flag is set; the bias
// broadcasts to the output's sizes. Errors: ExecutorError for a flag on an
// operand without exactly two axes and for a bias that does not broadcast;
// the product's errors; "Invalid buffer length(" when the product does not
// fill the output. Instances: f32, bf16.
template <typename T>
Buffer calculate_gemm(const Tensor& lhs, const Tensor& rhs, const Tensor& bias, const Tensor& output, T alpha, T beta,
                      bool trans_a, bool trans_b, GemmRoute route);

// The u8 and i8 form: lhs, rhs and bias dequantized to f32 by their own
// parameters, calculate_gemm<float>, the result quantized to the output's
// type without clipping (a NaN becomes the zero point).
Buffer calculate_quantized_gemm(const Tensor& lhs, const Tensor& rhs, const Tensor& bias, const Tensor& output,
                                float alpha, float beta, bool trans_a, bool trans_b, GemmRoute route);

}  // namespace halcyte
