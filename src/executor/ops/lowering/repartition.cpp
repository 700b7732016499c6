// Arms that move a tensor between the NPU's partitioned layouts without
// changing a value: the repartition kinds, table lowering and coalescing.

#include "executor/ops/lowering/repartition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/shape_buffer.hpp"

namespace halcyte {

namespace {

// The buffer layout a shape's data take before repartitioning, without its
// unit axes; none where the shape routines cannot give one.
std::optional<BufferShape> unit_free_layout(const TensorShape& shape) {
  try {
    const std::optional<BufferShape> form = shape.to_projection_shape();
    return form ? std::optional<BufferShape>(form->without_unit_axes()) : std::nullopt;
  } catch (const Error&) {
    return std::nullopt;
  } catch (const Panic&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::uint64_t> repeated_elements(const TensorShape& input, const TensorShape& output,
                                             bool second_generation) {
  if (!second_generation || (input.is_lowered_activation() && output.is_lowered_activation())) return {};
  const std::optional<BufferShape> source = unit_free_layout(input), goal = unit_free_layout(output);
  if (!source || !goal) return {};
  std::vector<std::string_view> labels;
  std::uint64_t elements = 1;
  for (const AxisTagSize* a : source->axes()) {
    if (a->tag.is_none()) return {};
    labels.push_back(a->tag.label_str());
    elements = saturating_mul(elements, a->size);
  }
  // Each axis of a label the input lacks repeats the whole input, a label
  // met twice in the output twice.
  std::vector<std::uint64_t> steps;
  for (const AxisTagSize* a : goal->axes()) {
    if (a->tag.is_none()) return {};
    if (std::find(labels.begin(), labels.end(), a->tag.label_str()) != labels.end()) continue;
    elements = saturating_mul(elements, a->size);
    steps.push_back(elements);
  }
  return steps;
}

}  // namespace halcyte

namespace halcyte::arms {

namespace {
Buffer repartitioned(TensorIndex input, TensorIndex output, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(input).clone();
  copy.repartition(tensors.try_get(output).shape);
  return std::move(copy.buffer);
}
}  // namespace

Buffer Arm<OO::Repartition>::calculate(const OO::Repartition& op, const TensorLookup& tensors) {
  return repartitioned(op.input, op.output, tensors);
}
Buffer Arm<OO::TensorDmaRepartition>::calculate(const OO::TensorDmaRepartition& op, const TensorLookup& tensors) {
  return repartitioned(op.input, op.output, tensors);
}
Buffer Arm<OO::Reheight>::calculate(const OO::Reheight& op, const TensorLookup& tensors) {
  return repartitioned(op.input, op.output, tensors);
}
Buffer Arm<OO::AlignedRepartition>::calculate(const OO::AlignedRepartition& op, const TensorLookup& tensors) {
  return repartitioned(op.input, op.output, tensors);
}

Buffer Arm<OO::LowerTable>::calculate(const OO::LowerTable& op, const TensorLookup& tensors) {
  Tensor copy = tensors.try_get(op.input).clone();
  copy.lower_table(tensors.try_get(op.output).shape.as_lowered_table());
  return std::move(copy.buffer);
}

// Each input lands in one fresh buffer through its strided shape moved to
// its own base offset. The buffer starts zero-filled, so bytes no input
// covers read as zeros. An input of more elements than the output stores
// would write some cell twice (a stride of 0 repeats one element without
// bound): refused before it is copied.
Buffer Arm<OO::Coalesce>::calculate(const OO::Coalesce& op, const TensorLookup& tensors) {
  const Tensor& output = tensors.try_get(op.output);
  Tensor target =
      Tensor::with_buffer(output.shape, output.element_type, BufferMemory::allocate(output.size_in_bytes()));
  const std::uint64_t cells = output.shape.storage_volume();
  const std::size_t n = std::min(op.inputs.size(), op.offset.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Tensor& input = tensors.try_get(op.inputs[i]);
    TensorShape placed = input.shape;
    if (op.offset[i] > static_cast<std::uint64_t>(INT64_MAX))
      throw ExecutorError("Coalesce offset " + std::to_string(op.offset[i]) + " is out of range");
    placed.set_base_offset(static_cast<std::int64_t>(op.offset[i]));
    if (const std::uint64_t elements = tensor_elements(input); elements > cells)
      throw ExecutorError(fmt::format("Coalesce input {} of {} elements is more than the {} its output {} stores", i,
                                      elements, cells, output.shape));
    target.shape = std::move(placed);
    target.to_shape(input.shape, input.buffer);
  }
  return std::move(target.buffer);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// On the second generation the input repeated along the output's own axes
// (each repetition zero-filled and copied, the one before it held until it
// is), then the common part moved out and into the output's layout.
OperatorPlan repartition_plan(TensorIndex input, TensorIndex output, const TensorLookup& tensors) {
  const Tensor* in = find_tensor(tensors, input);
  const Tensor* out = find_tensor(tensors, output);
  if (in == nullptr || out == nullptr) return LINEAR_ONLY;
  const std::vector<std::uint64_t> steps =
      repeated_elements(in->shape, out->shape, global_config().architecture_kind().is_ostraval());
  if (steps.empty()) return LINEAR_ONLY;
  std::uint64_t work = 0, held = 0, before = tensor_elements(*in);
  for (const std::uint64_t elements : steps) {
    work = add_amounts({work, multiply_amounts({2, elements})});
    held = std::max(held, add_amounts({before, elements}));
    before = elements;
  }
  const std::uint64_t moved = multiply_amounts({2, tensor_elements(*out)});
  return {add_amounts({work, moved}),
          add_amounts({multiply_amounts({held, bytes_per_element(*in)}), stored_size(*out)})};
}

}  // namespace

OperatorPlan Arm<OO::Repartition>::plan(const OO::Repartition& op, const TensorLookup& tensors) {
  return repartition_plan(op.input, op.output, tensors);
}
OperatorPlan Arm<OO::TensorDmaRepartition>::plan(const OO::TensorDmaRepartition& op, const TensorLookup& tensors) {
  return repartition_plan(op.input, op.output, tensors);
}
OperatorPlan Arm<OO::Reheight>::plan(const OO::Reheight& op, const TensorLookup& tensors) {
  return repartition_plan(op.input, op.output, tensors);
}
OperatorPlan Arm<OO::AlignedRepartition>::plan(const OO::AlignedRepartition& op, const TensorLookup& tensors) {
  return repartition_plan(op.input, op.output, tensors);
}
// The table's 256 entries dealt over the configuration's ports and slices,
// through a few copies of that fixed layout, which the output must equal.
OperatorPlan Arm<OO::LowerTable>::plan(const OO::LowerTable&, const TensorLookup&) { return LINEAR_ONLY; }

// The output zero-filled, then every listed input copied into it: an input
// listed n times is copied n times, where its tensors call for once.
OperatorPlan Arm<OO::Coalesce>::plan(const OO::Coalesce& op, const TensorLookup& tensors) {
  const Tensor* out = find_tensor(tensors, op.output);
  if (out == nullptr) return LINEAR_ONLY;
  std::uint64_t work = stored_size(*out) / bytes_per_element(*out);
  const std::size_t n = std::min(op.inputs.size(), op.offset.size());
  for (std::size_t i = 0; i < n; ++i)
    if (const Tensor* in = find_tensor(tensors, op.inputs[i])) work = add_amounts({work, tensor_elements(*in)});
  return {work, 0};
}

}  // namespace halcyte::arms
