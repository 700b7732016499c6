#pragma once
// Gathers whose source is not one buffer's elements in order but runs of
// them: a routine that picks slices of a tensor hands over where each slice
// starts instead of first joining the slices into a new buffer.

#include <cstdint>
#include <span>

#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// Runs of one buffer joined in order: element k of the joined source is the
// buffer's element starts[k / length] + k % length.
struct BufferRuns {
  std::span<const std::uint64_t> starts;
  std::uint64_t length = 0;
};

// Tensor::gather_projection from `runs` of `source`, with the same errors; a
// run that leaves `source` panics.
void gather_projection_runs(Tensor& tensor, const Buffer& source, const BufferRuns& runs);

}  // namespace halcyte
