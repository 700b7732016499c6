#pragma once
// The two-input primitive operators computed element by element: BitAnd,
// Max and Min, on the stored values (quantization takes no part). The
// primitive evaluation hands them over once it has found the three tensors.
//
// Errors: those of elementwise_binary. Stops (Panic): element types that do
// not all agree or that the operator does not take ("not implemented: Max -
// (Float32, Float32) -> Float64"), and a zip carrying another operator
// ("not implemented: Add").

#include <cstdint>

#include "base/small_types.hpp"
#include "nd/array.hpp"
#include "npu_ir/primitive_operator.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

Buffer calculate_primitive_binary(const PrimitiveOperator& op, const Tensor& lhs, const Tensor& rhs,
                                  const Tensor& output);

// Max: a when a > b, else b; Min: a when a < b, else b (signed). Instances:
// i8, i32.
template <typename T>
void primitive_binary_zip(const nd::ArrayViewMut<T>& out, const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs,
                          const PrimitiveOperator& op);
// A NaN a, else a NaN b, else the integer rule under ordered comparison
// (+0 equals -0, so equal values give b); one of the two elements, bit for
// bit. Instances: f64, f32, bf16.
template <typename T>
void primitive_float_max_min_zip(const nd::ArrayViewMut<T>& out, const nd::ArrayView<T>& lhs,
                                 const nd::ArrayView<T>& rhs, const PrimitiveOperator& op);

}  // namespace halcyte
