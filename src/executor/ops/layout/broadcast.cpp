// Broadcast repeats the input's stored elements (alignment padding
// included) to the output's stored sizes, moving words of the element's
// width.
//
// LowLevelBroadcast. Equal recorded shapes: the input's slices are only
// shortened to the output's slice height. Recorded shapes that differ: the
// input is cut to its first element along every lowered axis the output
// stretches, then repeated to the output's logical sizes and stored in the
// input's own lowered layout.

#include <fmt/format.h>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/binary/elementwise.hpp"
#include "executor/ops/layout/layout_plan.hpp"
#include "executor/ops/layout/slicing.hpp"
#include "nd/width_view.hpp"
#include "npu_ir_common/storage.hpp"

namespace halcyte::arms {

namespace {

// The target sizes come from the model, so sizes that do not broadcast are
// an error rather than a stop.
[[noreturn]] void refuse_broadcast(const char* op, const nd::Shape& from, const nd::Shape& to) {
  throw ExecutorError(fmt::format("{} cannot broadcast {} to {}", op, sizes_text(from), sizes_text(to)));
}

template <typename W>
Buffer broadcast_array(nd::Shape target, const nd::ArrayView<W>& view) {
  std::uint64_t count = 1;
  for (const std::uint64_t len : target)
    if (len != 0 && (__builtin_mul_overflow(count, len, &count) || count > std::uint64_t{INT64_MAX}))
      refuse_broadcast("Broadcast", view.shape(), target);
  const std::optional<nd::ArrayView<W>> stretched = view.broadcast(target);
  if (!stretched) refuse_broadcast("Broadcast", view.shape(), target);
  return Buffer::from_vec(stretched->to_vec());
}

// What the broadcast of `input` stores: its own lowered layout (its
// alignment, its slices) holding the output's logical sizes.
TensorShape low_level_broadcast_shape(const TensorShape& input, const Tensor& output) {
  TensorShape stored = input;
  stored.set_sizes(output.shape.logical_sizes().span());
  return stored;
}

// The input's alignment may be far wider than the output's: a result its
// output cannot hold is refused before it is made.
void check_low_level_broadcast_fits(const Tensor& copy, const Tensor& output) {
  const auto* dynamic = output.shape.get_if<DynamicShape>();
  if (dynamic != nullptr && dynamic->sizes() == nullptr) return;
  const std::uint64_t bytes = low_level_broadcast_shape(copy.shape, output).size_in_bytes(copy.element_type);
  if (bytes > output.size_in_bytes())
    throw ExecutorError(
        fmt::format("LowLevelBroadcast of {} to {} gives {} B in the input's layout, more than the {} "
                    "B of its output",
                    copy.shape, sizes_text(output.shape.logical_sizes()), bytes, output.size_in_bytes()));
}

void low_level_broadcast_array(const Tensor& output, Tensor& copy) {
  const nd::Shape target = output.shape.logical_sizes();
  visit_storage(copy.element_type, [&]<typename T>() {
    const nd::Array<T> values = copy.to_array<T>();
    const std::optional<nd::ArrayView<T>> stretched = values.view().broadcast(target);
    if (!stretched) refuse_broadcast("LowLevelBroadcast", values.shape(), target);
    copy.assign_array(*stretched);
  });
}

}  // namespace

Buffer Arm<OO::Broadcast>::calculate(const OO::Broadcast& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  nd::Shape target = output.shape.sizes();
  return visit_storage(input.element_type, [&]<typename T>() {
    using W = nd::width_int_t<T>;
    return broadcast_array<W>(std::move(target), nd::same_width_view<W>(input.aligned_array_view<T>()));
  });
}

Buffer Arm<OO::LowLevelBroadcast>::calculate(const OO::LowLevelBroadcast& op, const TensorLookup& tensors) {
  const Tensor& output = tensors.try_get(op.output);
  check_slice_width(tensors.try_get(op.input), output, "LowLevelBroadcast");
  Tensor copy = tensors.try_get(op.input).clone();
  if (!(op.original_input_shape == op.original_output_shape)) {
    broadcast_lowered_operands(copy, output, op.original_input_shape, op.original_output_shape);
    check_low_level_broadcast_fits(copy, output);
    low_level_broadcast_array(output, copy);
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

namespace halcyte::arms {

// The output's stored sizes in the input's element width, which the
// output's type need not share.
OperatorPlan Arm<OO::Broadcast>::plan(const OO::Broadcast& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr) return {};
  const std::uint64_t target = tensor_elements(*output);
  return {add_amounts({tensor_elements(*input), target}),
          past_declared(multiply_amounts({target, bytes_per_element(*input)}), output)};
}
// Equal recorded shapes only cut the input's slices. Otherwise the input is
// cut, copied as an array, and broadcast into its own lowered layout at the
// output's logical sizes.
OperatorPlan Arm<OO::LowLevelBroadcast>::plan(const OO::LowLevelBroadcast& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr || op.original_input_shape == op.original_output_shape) return {};
  std::uint64_t stored = 0;
  try {
    stored = storage_elements(low_level_broadcast_shape(input->shape, *output));
  } catch (const Error&) {
    return {};
  } catch (const Panic&) {
    return {};
  }
  const std::uint64_t elements = tensor_elements(*input);
  return {add_amounts({multiply_amounts({2, elements}), stored}),
          add_amounts({multiply_amounts({2, elements, bytes_per_element(*input)}),
                       past_declared(multiply_amounts({stored, bytes_per_element(*input)}), output)})};
}

}  // namespace halcyte::arms
