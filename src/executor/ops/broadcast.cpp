// LowLevelBroadcast between equal recorded shapes: the input's slices are
// only shortened to the output's slice height. Recorded shapes that differ
// broadcast the input, which has not landed here.

#include "base/panic.hpp"
#include "executor/ops/arms.hpp"
#include "executor/ops/slicing.hpp"

namespace halcyte::arms {

Buffer calculate(const OO::LowLevelBroadcast& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.input).clone();
  const Tensor& output = tensors.try_get(op.output);
  if (!(op.original_input_shape == op.original_output_shape)) not_implemented("LowLevelBroadcast");
  const std::uint64_t kept = output.shape.as_lowered_activation().height();
  if (!(copy.shape.as_lowered_activation().height() >= kept))
    panic(
        "assertion failed: input.shape.as_lowered_activation()?.slice_height() >=\\n    "
        "output.shape.as_lowered_activation()?.slice_height()");
  const SliceSpec rows{copy.shape.axis_index(AxisLabel::H), 0, kept, 1};
  checked_slice(copy, "LowLevelBroadcast", std::span(&rows, 1));
  return std::move(copy.buffer);
}

}  // namespace halcyte::arms
