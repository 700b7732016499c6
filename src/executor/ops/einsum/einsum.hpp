#pragma once
// The einsum operator: two tensors contracted by an equation in einsum
// notation (npu_utils/einsum_text.hpp), an optional bias added, the result
// returned as a new buffer in row-major order of the output letters.
//
// By the lhs element type, rhs and output of the same kind:
// - Float32, Bfloat16, Float8e4m3, Float8e5m2: widened to f32 (the NPU
//   model's conversions), contracted in f32, a Float32 bias added, narrowed
//   back;
// - Int8: zero points removed, contracted in wrapping i32, an Int32 bias (in
//   accumulator units) added, requantized into the output's quantization with
//   one multiplier per output position (the rhs may be quantized per
//   channel), the output zero point added, clamped to the int8 range.
//
// Errors, in the order they arise: an output or bias equation with fewer
// letters than its tensor has axes (ExecutorError naming both); "Einsum" for
// other element kinds or mixed ones; for Int8 "input/output tensors should be
// per-tensor quantized", a per-tensor type without exactly one parameter, the
// rhs parameter view's error, and requantization factors quantize_multiplier
// cannot hold (naming the factor); the typed views' errors (a bias of another
// kind than Float32 / Int32 among them); the evaluator's message unchanged
// (float cases) or after the equation and ": " (Int8); a result whose element
// count differs from the output's volume, or an output without sizes
// (ExecutorError naming both; checked from the shapes before anything is
// allocated, since the model sets the extents); more than 2^26 terms where
// a contracted letter only one operand carries repeats that operand's sum
// for every output position (ExecutorError naming the letters; checked
// then too); the bias alignment's errors
// (see add_bias). Nothing is written into any tensor.
//
// Threads: none of its own beyond the einsum engine's pool; calls on
// different tensors may run at once.

#include <string_view>

#include "nd/array.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// The output tensor contributes its element type, quantization, number of
// axes and element count. `bias` is null for none.
Buffer calculate_einsum(const Tensor& lhs, const Tensor& rhs, const Tensor& output, std::string_view lhs_equation,
                        std::string_view rhs_equation, std::string_view output_equation, const Tensor* bias,
                        std::string_view bias_equation);

// result += bias, the bias's axes brought to the output's by their tags (one
// character per axis): each output tag takes the first unused equal bias tag
// (partial_permutation_between), output tags the bias lacks become broadcast
// axes, and the bias then broadcasts over the result's extents. Floats add,
// i32 wraps. Throws PermutationError "invalid permutation" when the matched
// positions are no permutation, and ExecutorError when a bias tag is left
// unmatched or the extents do not broadcast. Built for float and i32.
template <typename T>
void add_bias(nd::Array<T>& result, std::string_view output_tags, nd::ArrayView<T> bias, std::string_view bias_tags);

}  // namespace halcyte
