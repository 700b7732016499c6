#pragma once
// The primitive Reduce on the host: every output element starts from the
// kind's identity (the finite extremes for Max and Min, +0 for Add) and
// takes its inputs one at a time in the storage order of the tensor's copy.
// Integers wrap; 16-bit floats are combined in single precision and rounded
// back to nearest even.
//
// Errors: the typed-view error of a tensor whose element type is not T.
// Stops: "No identity value for operator Sub" / "... Div", and
// reduce_combine's "Reduce is not defined for Sub" / "... Div".

#include <cstdint>
#include <span>

#include "base/small_types.hpp"
#include "npu_ir/primitive_operator.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// Instantiated for float, double, f16, bf16, std::int8_t, std::uint8_t,
// std::int16_t, std::int32_t and std::int64_t.
template <typename T>
T reduce_identity(PrimitiveReduceKind kind);
template <typename T>
T reduce_combine(PrimitiveReduceKind kind, T acc, T x);
// The reduced axes removed; a row-major buffer of the remaining elements.
template <typename T>
Buffer reduce_with_identity(const Tensor& tensor, std::span<const std::uint64_t> axes, PrimitiveReduceKind kind);

}  // namespace halcyte
