#pragma once
// Result shapes of vector-op expressions over tensors: the broadcast target
// of a binary expression and the shape that remains after a reduction
// (reduced axes keep their place with size 1). Shapes only; element types
// are the calculator's business.
//
// Errors (NpuKernelError): "shape should be compatible(lhs: <lhs>, rhs:
// <rhs>)", "unable to calculate broadcasted shape(lhs: .., rhs: ..)", "one
// shape should include all axes in other shape", "undefined axis to reduce";
// the tagged conversion's error for kinds without tags. A Tag reduction over
// a kind without axis tags panics.

#include "npu_ir/kernel_records.hpp"
#include "npu_ir_common/shape.hpp"

namespace halcyte {

// Two projection shapes meet in their buffer forms, two buffer shapes
// directly, every other pair as tagged axis lists.
TensorShape binary_output_shape(TensorShape lhs, TensorShape rhs);
// The shape the other one's in-slice and tail axes fit into, whole (`lhs`
// when both fit).
BufferShape check_broadcast_shapes(BufferShape lhs, BufferShape rhs);
// Every tag once, in the order of the list with more axes (`lhs` on a tie),
// each axis as large as its larger non-1 size.
TaggedAxes broadcast_tagged_shapes(const TaggedAxes& lhs, const TaggedAxes& rhs);
// A strided shape comes back tagged; a reduced partitioning axis of a
// buffer or projection shape loses its tag and keeps its size.
TensorShape reduce_output_shape(TensorShape shape, const ReduceAxes& axes);

}  // namespace halcyte
