#pragma once
// The element loops of the gathers.

#include "executor/arm/tensor_lookup.hpp"
#include "npu_ir/operator.hpp"

namespace halcyte {

// Fills `output` (the caller's copy) with the data elements its positions
// select: Float32, Int32, Bfloat16, Float64 or RawInt64 data with Int32 or
// RawInt64 indices (other pairs panic "not implemented: Gather: input/output
// type <data>, indices type <indices>"). Throws ExecutorError for an axis
// past the data's rank, output sizes that would read outside the index or
// data tensor, and "Gather index is out of bounds" (the output unchanged).
void calculate_gather(Tensor& output, const Tensor& data, const Tensor& indices, std::uint64_t axis);

// The slices of `input` at `indices` (row-major order, each below
// `axis_size`, else "index (<i>) out of bound (<size>)") along `axis`, joined
// with the axis kept, row-major. No index is nd::ShapeError "unsupported
// operation"; gathering along the last axis "out of bounds indexing".
template <typename W>
Buffer tensor_dma_gather(const nd::ArrayView<std::int32_t>& indices, std::uint64_t axis_size, std::uint64_t axis,
                         const nd::ArrayView<W>& input);

// Looks up input, indices and output, gathers, and writes the result in the
// input's element type through the output's projection shape ("tensor
// shape(...) should be a projection." first).
Buffer calculate_tensor_dma_gather(const OperatorOption::TensorDmaGather& op, const TensorLookup& tensors);

}  // namespace halcyte
