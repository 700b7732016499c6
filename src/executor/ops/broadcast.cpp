// LowLevelBroadcast. Equal recorded shapes: the input's slices are only
// shortened to the output's slice height. Recorded shapes that differ: the
// input is cut to its first element along every lowered axis the output
// stretches, then repeated to the output's logical sizes and stored in the
// input's own lowered layout.

#include <fmt/format.h>

#include "base/panic.hpp"
#include "executor/dispatch/error.hpp"
#include "executor/ops/arms.hpp"
#include "executor/ops/binary/elementwise.hpp"
#include "executor/ops/slicing.hpp"

namespace halcyte::arms {

namespace {

// The target sizes come from the model, so sizes that do not broadcast are
// an error rather than a stop.
void broadcast_to_output(Tensor& copy, const Tensor& output) {
  const nd::Shape target = output.shape.logical_sizes();
  visit_storage(copy.element_type, [&]<typename T>() {
    const nd::Array<T> values = copy.to_array<T>();
    const std::optional<nd::ArrayView<T>> stretched = values.view().broadcast(target);
    if (!stretched)
      throw ExecutorError(fmt::format("LowLevelBroadcast cannot broadcast {} to {}", sizes_text(values.shape()),
                                      sizes_text(target)));
    copy.assign_array(*stretched);
  });
}

}  // namespace

Buffer calculate(const OO::LowLevelBroadcast& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.input).clone();
  const Tensor& output = tensors.try_get(op.output);
  if (!(op.original_input_shape == op.original_output_shape)) {
    broadcast_lowered_operands(copy, output, op.original_input_shape, op.original_output_shape);
    broadcast_to_output(copy, output);
    return std::move(copy.buffer);
  }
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
