#pragma once
// The element-wise binary operators' computation: one routine that views the
// operands, broadcasts each to the output's axis lengths and lets a zip write
// the result, its float, bfloat16 and int32 zips, and the quantized paths
// built on it. Every routine only reads its tensors and returns a new
// buffer in the output's layout; `output` may also be an operand.
//
// Errors: the operand views' (wrong element type, short buffer; lhs first),
// "cannot get BufferShape" for a lowered operand without a projection on the
// second generation, ExecutorError "cannot broadcast an operand of shape [2]
// to the output's [3]", and the storing step's (output of another element
// type).

#include <cstdint>
#include <functional>

#include "base/small_types.hpp"
#include "nd/array.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// Writes output from lhs and rhs, all three of one shape.
template <typename In, typename Out>
using BinaryZip = std::function<void(const nd::ArrayViewMut<Out>&, const nd::ArrayView<In>&, const nd::ArrayView<In>&)>;

// `zip` over lhs and rhs broadcast to output's axis lengths. With
// `low_level` on the second generation, the operand with fewer axes first
// gains length-one axes right after its partitioning axes. Instances: In in
// {f32, bf16, f64, i32, i8, u8} with Out = In, and (f32, bf16), (i8, i32).
template <typename In, typename Out>
Buffer elementwise_binary(const Tensor& lhs, const Tensor& rhs, const Tensor& output, const BinaryZip<In, Out>& zip,
                          bool low_level);

// Plain single-precision operations, no fused step.
void zip_add_f32(const nd::ArrayViewMut<float>& out, const nd::ArrayView<float>& lhs, const nd::ArrayView<float>& rhs);
void zip_sub_f32(const nd::ArrayViewMut<float>& out, const nd::ArrayView<float>& lhs, const nd::ArrayView<float>& rhs);
void zip_mul_f32(const nd::ArrayViewMut<float>& out, const nd::ArrayView<float>& lhs, const nd::ArrayView<float>& rhs);
void zip_div_f32(const nd::ArrayViewMut<float>& out, const nd::ArrayView<float>& lhs, const nd::ArrayView<float>& rhs);
// The single-precision sum narrowed to bfloat16 (nearest, ties to even).
void zip_add_f32_to_bf16(const nd::ArrayViewMut<bf16>& out, const nd::ArrayView<float>& lhs,
                         const nd::ArrayView<float>& rhs);
// Bfloat16 arithmetic of the element maps: widen, one single-precision
// operation, narrow.
void zip_add_bf16(const nd::ArrayViewMut<bf16>& out, const nd::ArrayView<bf16>& lhs, const nd::ArrayView<bf16>& rhs);
void zip_sub_bf16(const nd::ArrayViewMut<bf16>& out, const nd::ArrayView<bf16>& lhs, const nd::ArrayView<bf16>& rhs);
void zip_mul_bf16(const nd::ArrayViewMut<bf16>& out, const nd::ArrayView<bf16>& lhs, const nd::ArrayView<bf16>& rhs);
// Saturating at the 32-bit limits.
void zip_add_i32(const nd::ArrayViewMut<std::int32_t>& out, const nd::ArrayView<std::int32_t>& lhs,
                 const nd::ArrayView<std::int32_t>& rhs);
void zip_sub_i32(const nd::ArrayViewMut<std::int32_t>& out, const nd::ArrayView<std::int32_t>& lhs,
                 const nd::ArrayView<std::int32_t>& rhs);

// Cuts `operand` to its first element along each lowered axis whose extent
// differs from the output's: Ho and Co by the model shapes' H and C, the last
// axis by the two tensors' recorded lowered sizes. Throws the axis lookups'
// errors, "tensor shape(..) should be a lowered activation." and the slice's,
// the operand unchanged on every error but the slice's own.
void broadcast_lowered_operands(Tensor& operand, const Tensor& output, const LabeledShape& operand_shape,
                                const LabeledShape& output_shape);

enum class QuantizedOp : std::uint8_t { Add, Sub };

// 8-bit fixed-point addition or subtraction: the operand with the larger
// scale goes first (lhs on ties), the record of the operator's own order.
// Instances: (u8, u8), (i8, i8), (i8, i32).
template <typename In, typename Out>
Buffer quantized_add_sub(QuantizedOp op, const Tensor& lhs, const Tensor& rhs, const Tensor& output, bool low_level);

// Int32 operands: the saturating sum or difference, read in lhs's
// quantization (rhs's plays no part) and requantized into output's Int8 or
// Int32, clamped to the type's range. Instances: Out in {i8, i32}.
template <typename Out>
Buffer elementwise_binary_quantized(QuantizedOp op, const Tensor& lhs, const Tensor& rhs, const Tensor& output,
                                    bool low_level);

// (a - zl) * (b - zr) rescaled into the output's quantization, plus its zero
// point, clamped to Out (Int32: not clamped). The rescale follows the
// configured architecture: fixed point on the first generation, single
// precision by the real multiplier on the second, the fixed-point multiplier
// in single precision on the remaining kind. Parameters are derived once,
// and not at all for an empty output. Instances: (u8, u8), (i8, i8), (i8, i32).
template <typename In, typename Out>
Buffer calculate_mul_quantized(const Tensor& lhs, const Tensor& rhs, const Tensor& output, bool low_level);

// One element of the quantized multiplication where the architecture
// rescales in single precision (the second generation): the product of the
// real values of a and b in the output's quantization. (a - za) * (b - zb)
// wraps in i32, is converted to f32 and multiplied by the scale Sa * Sb / Sy
// rounded to f32, rounded half away from zero, saturated to i32 (NaN: 0), and
// zy is added (wrapping); narrowing to 8 bits is the caller's.
struct MulRequantFloatScale {
  std::int32_t lhs_zero_point = 0;
  std::int32_t rhs_zero_point = 0;
  std::int32_t output_zero_point = 0;
  float scale = 0.0f;

  // The rescaled product p, before the output zero point.
  std::int32_t rescale(std::int32_t product) const;
  std::int32_t operator()(std::int32_t a, std::int32_t b) const;
};

// The step for these three tensors, from their element types' zero points
// and scales (MulFloatParams).
MulRequantFloatScale mul_requant_float_scale(const Tensor& lhs, const Tensor& rhs, const Tensor& output);

// The operands' sizes broadcast against each other, right-aligned, each axis
// the larger of the two, saturating: the elements a quotient takes whatever
// its output holds (compatible or not, what a plan can measure).
std::uint64_t broadcast_elements(const nd::Shape& lhs, const nd::Shape& rhs);

// The NPU's quantized quotient over the operands' aligned layouts, the two
// broadcast against each other (the output gives its quantization, and must
// hold the quotients). Throws ExecutorError for a type with other than one
// scale and zero point ("Div: the output ... is not quantized per tensor")
// and for an output of another size than the quotients, before any is made;
// QuantizedOpError for operands that do not broadcast. Instances: u8, i8.
template <typename T>
Buffer calculate_div_quantized(const Tensor& lhs, const Tensor& rhs, const Tensor& output);

}  // namespace halcyte
