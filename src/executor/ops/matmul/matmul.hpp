#pragma once
// Matrix products of the executor: the batched product of two stacks of
// float matrices, and a product turned into a 1x1 convolution of the
// convolution core.
//
// Errors (Error subclasses), nothing written on failure: the operands' view
// errors; an operand with fewer than two axes (ExecutorError); batch parts
// that do not broadcast ("incompatible shapes: [2, 4, 8], [3, 8, 5]");
// inner sizes that differ (the evaluator's "repeated index with different
// size"); the reshape, bias-type and convolution errors of matmul_as_conv2d.
//
// Thread-safety: no state; concurrent calls are fine.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/small_types.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/ops/conv/conv_fast.hpp"
#include "npu_alu/bf16_rounding.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// lhs [.., M, K] x rhs [.., K, N] -> [B, M, N] row-major, B running over the
// broadcast batch axes in row-major order: the equation evaluator's
// "bij,bjk->bik" (einsum_text.hpp) over the operands broadcast in place, one
// letter per batch axis that cannot merge with its neighbour. Each position
// sums from +0 in ascending K, in bf16 the product and every sum rounded to
// bf16 (bf16_keeping_subnormals); the plain loops (KernelPath::Plain) give the
// same bits, but for a NaN's sign and payload. Instances: f32, bf16.
template <typename T>
Buffer batch_matmul(const Tensor& lhs, const Tensor& rhs);

// The sizes of batch_matmul's result, [batch.., M, N], after its checks of
// the shapes with their errors (and one for an element count past 2^64);
// nothing is read or allocated, so that a caller can compare the result with
// the output it must fill first.
template <typename T>
nd::Shape batch_matmul_shape(const Tensor& lhs, const Tensor& rhs);

// Refuses a product of these sizes (whose bytes fit, as batch_matmul_shape
// checks) unless its elements fill `output` exactly, with the text of the
// output's own check: "Invalid buffer length(24 B) != (16 B) for [2, 2] of
// f32". An output without sizes (an undetermined dynamic shape) is
// refused as well. The product is sized by the operands, so the arms check it
// before it is allocated.
void check_product_fills(const nd::Shape& product, const Tensor& output);

// lhs [d0, ..] (1 to 4 axes) as N, H, W, C with 1s after the first axis,
// rhs [1, .., K, P] as P filters of K channels, a zero bias and the output
// reshaped like lhs; computed by calculate_conv2d (f32, bf16) or
// compute_conv2d (u8, i8). The tensors are only read.
// `weights`, when given, come from prepare_matmul_as_conv2d over an rhs of
// the same values.
template <typename T>
Buffer matmul_as_conv2d(const Tensor& lhs, const Tensor& rhs, const Tensor& output,
                        const ConvWeights<T>* weights = nullptr);

// The convolution's fast-path weights for matmul_as_conv2d over these
// tensors, of which `rhs` holds data; null where the fast path would not
// use them. Throws what matmul_as_conv2d throws before it reads lhs.
template <typename T>
std::shared_ptr<const ConvWeights<T>> prepare_matmul_as_conv2d(const Tensor& lhs, const Tensor& rhs,
                                                               const Tensor& output);

// The product lhs [.., K] x rhs ([1, .., K, P], or [P, K] when
// `rhs_transposed`) by the convolution's fast path straight from the
// operands' memory, with `weights` (when given) made over these rhs values:
// the bits matmul_as_conv2d gives. Nothing when the plain path is chosen,
// when `weights` is null for a transposed rhs, or when the sizes are not
// those of such a product filling `output` exactly; the caller then takes
// its own route, with its checks and errors. Instances: f32, bf16.
// `then` (f32, with `weights`) follows the sums, as conv2d_float_fast's.
template <typename T>
std::optional<Buffer> direct_conv_product(const Tensor& lhs, const Tensor& rhs, bool rhs_transposed,
                                          const Tensor& output, const ConvWeights<T>* weights,
                                          const ScaledAndAdded* then = nullptr);

// Whether MatMul runs as a 1x1 convolution: rhs axes before its last two are
// 1, lhs's first size is a power of two, both have at most four axes.
// ExecutorError for an lhs without axes.
bool is_conv_convertible(const Tensor& lhs, const Tensor& rhs);

}  // namespace halcyte

namespace halcyte {

// How Gemm forms its product: as a 1x1 convolution (an output whose first
// size is a power of two) or batched.
enum class GemmRoute : std::uint8_t { Convolution, Batched };

// y = (op(lhs) x op(rhs)) * alpha + bias * beta, each step rounded in T; op
// exchanges the two axes of an operand when its flag is set; the bias
// broadcasts to the output's sizes. Errors: ExecutorError for a flag on an
// operand without exactly two axes and for a bias that does not broadcast;
// the product's errors; "Invalid buffer length(" when the product does not
// fill the output. Instances: f32, bf16.
// `weights`, when given, come from prepare_gemm_product over an rhs of the
// same values and serve the Convolution route.
template <typename T>
Buffer calculate_gemm(const Tensor& lhs, const Tensor& rhs, const Tensor& bias, const Tensor& output, T alpha, T beta,
                      bool trans_a, bool trans_b, GemmRoute route, const ConvWeights<T>* weights = nullptr);

// The weights of calculate_gemm's product by the Convolution route over
// these tensors, of which `rhs` holds data; null as above.
template <typename T>
std::shared_ptr<const ConvWeights<T>> prepare_gemm_product(const Tensor& lhs, const Tensor& rhs, const Tensor& output,
                                                           bool trans_a, bool trans_b);

// What the u8 and i8 form derives from its right operand alone: that
// operand dequantized, and the f32 product's weights made over it.
struct QuantizedGemmRhs {
  Tensor rhs;
  std::shared_ptr<const ConvWeights<float>> weights;
};

// The u8 and i8 form: lhs, rhs and bias dequantized to f32 by their own
// parameters, calculate_gemm<float>, the result quantized to the output's
// type without clipping (a NaN becomes the zero point). Its arithmetic is
// f32's, each product and sum rounded, not the 8-bit convolution's.
// `prepared`, when given, comes from prepare_quantized_gemm over an rhs of
// the same values.
Buffer calculate_quantized_gemm(const Tensor& lhs, const Tensor& rhs, const Tensor& bias, const Tensor& output,
                                float alpha, float beta, bool trans_a, bool trans_b, GemmRoute route,
                                const QuantizedGemmRhs* prepared = nullptr);

// The dequantized rhs, of which `rhs` holds data, and its weights for the
// Convolution route (null where that route would not use them). Throws
// what dequantizing it and prepare_gemm_product throw.
QuantizedGemmRhs prepare_quantized_gemm(const Tensor& lhs, const Tensor& rhs, const Tensor& output, bool trans_a,
                                        bool trans_b);

}  // namespace halcyte
