#pragma once
// The lowered-activation view (partitions N, Ho, Co) of a tensor's shape that
// the CPU executor's parallelogram copy and slice work on.
//
// Errors: TensorShapeError "unsupported shape", "cannot convert to
// LoweredActivationShape", "invalid projection shape", "no outer partitining
// axis", "<axis>, the product of <which> sizes [<sizes>], overflows 64 bits"
// (the sizes a file gave), and the lowered-activation constructor's own
// errors. A lowered activation holding Go without Co panics.

#include <cstdint>

#include "npu_ir_common/shape.hpp"

namespace halcyte {

// A lowered activation with Go folded into Co, or a projection re-expressed.
LoweredActivationShape reheight_shape(const TensorShape& shape, std::uint64_t element_size);
// N, Ho, Co, H, C, W with three partitions: H is the first in-slice axis, Ho
// the first partitioning axis under the same root label, N the partitioning
// axes before it and Co those after it, C the other in-slice axes, W the
// tail. Needs 1-byte elements and a tail aligned to the MAC width.
LoweredActivationShape reheight_projection_shape(const ProjectionShape& shape, std::uint64_t element_size);

}  // namespace halcyte
