#pragma once
// The Reduce expression of vector-op programs: a tensor folded over some
// axes with a vector-engine reduction, every output element from the
// operation's identity. The fold takes the elements in the storage order of
// the operand's copy (row-major for a layout that is not one block). With a
// valid shape, lanes beyond the valid extent are left out, and a float sum
// over the innermost tail axis first adds each row of lanes with the grouped
// adder, as the engine rounds.
//
// Errors (NpuKernelError): "only f32 or i32 inputs are supported (current:
// <type>)", "tail shape with multiple reduce axes it not yet supported",
// "tail shape with multiple axes is not yet supported", "not supported shape
// (<shape>)"; the view, shape and store errors of tensors. Stops: see each
// routine.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "nd/array.hpp"
#include "npu_ir/kernel_records.hpp"
#include "npu_ir_common/tensor.hpp"
#include "tu_model/lane_alu.hpp"

namespace halcyte {

// The result keeps every axis (reduced ones at size 1) and the operand's
// element type; its lanes are the folded bits. A valid shape with an operand
// whose shape has no buffer form panics "it should be converted to buffer
// shape".
Tensor calculate_reduce(const Tensor& operand, VectorLocalReduceOp op, const ReduceAxes& axes,
                        const TaggedShape* valid_shape);

// The sums of the tail rows of `ve_half_access_width` lanes (zero-padded to
// whole rows), the projection's tail axis shortened to match with its stride
// times the row width; both unchanged when the reduction leaves the last
// (tail) axis alone. Panics on a row width other than 4, and on a tail axis
// whose tag carries no stride.
std::pair<nd::Array<std::int32_t>, BufferShape> group_tail_for_add(nd::Array<std::int32_t> array,
                                                                   std::span<const std::uint64_t> positions,
                                                                   BufferShape projection);

// One flag per element, row-major over the projection's axes: whether each
// of the valid shape's coordinates (the sum of index * stride over the
// projection axes whose label matches it) stays below its size. A
// projection axis that matches no valid axis panics.
std::vector<std::uint8_t> valid_mask(const TaggedShape& valid_shape, const BufferShape& projection);

// Float reductions step with vector_reduce_f32; the integer sum saturates at
// every step. An operation without an integer step panics "not supported for
// i32".
Lane reduce_lane_step(VectorLocalReduceOp op, bool is_float, Lane acc, Lane x);

}  // namespace halcyte
