#pragma once
// The element-wise loops of vector-op programs: one operation applied to
// every element of a view. A view whose elements fill one block of memory is
// walked in memory order and its result keeps the view's strides; any other
// view gives a row-major result. Constant operands are the ALU's second
// operand in the `_rhs` forms and its first in the `_lhs` forms.
//
// Stops: an operation of the other lane class (the ALU's "not supported for
// f32" / "not supported for i32"), and a conversion width of 32 or more,
// each on the first element; an empty view applies nothing.

#include <cstdint>

#include "nd/array.hpp"
#include "npu_ir/pass_records.hpp"

namespace halcyte {

nd::Array<float> map_alu_f32_const_rhs(const nd::ArrayView<float>& view, VectorBinaryOp op, float c);
nd::Array<std::int32_t> map_alu_i32_const_rhs(const nd::ArrayView<std::int32_t>& view, VectorBinaryOp op,
                                              std::int32_t c);
nd::Array<float> map_alu_f32_const_lhs(const nd::ArrayView<float>& view, VectorBinaryOp op, float c);
nd::Array<std::int32_t> map_alu_i32_const_lhs(const nd::ArrayView<std::int32_t>& view, VectorBinaryOp op,
                                              std::int32_t c);
nd::Array<float> map_unary_f32(const nd::ArrayView<float>& view, VectorUnaryOp op);
nd::Array<float> map_fxp_to_fp(const nd::ArrayView<std::int32_t>& view, std::uint32_t int_width);
nd::Array<std::int32_t> map_fp_to_fxp(const nd::ArrayView<float>& view, std::uint32_t int_width);

}  // namespace halcyte
