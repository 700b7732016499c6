#pragma once
// The operand readers of both generations' dot-product engines, the second
// generation's floating-point lane kernel, and the 4-bit unpacking they share
// with the other stages.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/small_types.hpp"
#include "nd/array.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// [low nibble, high nibble], each sign-extended.
std::array<std::int8_t, 2> unpack_int4_byte(std::uint8_t byte);
// Every byte unpacked low nibble first, the first `offset` values dropped.
std::vector<std::int8_t> unpack_int4_values(std::span<const std::byte> bytes, std::uint64_t offset);
// Two values per element of `view`, visited row-major, low nibble first.
std::vector<std::int8_t> unpack_double_int4(const nd::ArrayView<di4>& view);

// Int8 as it is, Int4 one value per element, DoubleInt4 with an innermost
// axis of 2 (low, high). Throws TuModelError for a layout beyond the
// buffer; other element types panic "internal error: entered unreachable
// code".
nd::Array<std::int8_t> dpe_i8_operand(const Tensor& tensor);
// The same without copying Int8: a view of the tensor's buffer (stride 0
// where the layout repeats elements), or of `unpacked`, which then holds the
// 4-bit values. The view lives as long as both.
nd::ArrayView<std::int8_t> dpe_i8_operand(const Tensor& tensor, nd::Array<std::int8_t>& unpacked);
// The typed view; another element type panics with the assertion text.
nd::ArrayView<bf16> dpe_bf16_operand(const Tensor& tensor);
nd::ArrayView<f8_e4> dpe_f8_e4_operand(const Tensor& tensor);
nd::ArrayView<f8_e5> dpe_f8_e5_operand(const Tensor& tensor);

// The integer kernels of the first-generation-like contraction: 32-bit
// wrapping sums, or signed maxima from the first element on, of a
// standard-layout array along one axis (the axis disappears; a maximum over
// an axis of length 0 panics), a buffer read as signed bytes in the
// shape's sizes and strides (TuModelError for a layout beyond the buffer),
// and those bytes widened less the type's zero point (wrapping).
nd::Array<std::int32_t> reduce_axis(const nd::Array<std::int32_t>& a, std::size_t axis, bool maximum);
nd::ArrayView<std::int8_t> byte_view(const Buffer& buffer, const BufferShape& shape);
nd::Array<std::int32_t> to_i32_minus_zero_point(const nd::ArrayView<std::int8_t>& values, const ElementType& type);

using LaneCombine = float (*)(float, float);

// One lane pair through the MAC tree (T's MAC_TYPE), then
// acc[k] = combine(acc[k], result k) for k below both lengths.
// T: bf16, f8_e4, f8_e5.
template <typename T>
void dot_product_lane_fold(std::span<const T> lhs, std::span<const T> rhs, std::uint64_t output_len, bool mode,
                           std::span<float> accumulator, LaneCombine combine);

}  // namespace halcyte
