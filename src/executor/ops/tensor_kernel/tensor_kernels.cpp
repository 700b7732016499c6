// Tensor kernels: the inputs in list order through the kernel's stages; the
// output tensor takes the buffer, the rest of the result is dropped. A tactic
// is its inner kernel, whatever its kind.

#include <algorithm>
#include <optional>
#include <vector>

#include "executor/arm/arms.hpp"
#include "executor/ops/vector/vector_ops.hpp"
#include "npu_kernels/tensor_kernel.hpp"

namespace halcyte::arms {

namespace {

Buffer run_kernel(const TensorKernel& kernel, std::span<const TensorIndex> indices, const TensorLookup& tensors) {
  const TensorRefs refs = try_get_many(tensors, indices);
  std::vector<const Tensor*> inputs;
  inputs.reserve(refs.size());
  for (const Tensor& t : refs) inputs.push_back(&t);
  return std::move(halcyte::calculate(kernel, inputs).buffer);
}

}  // namespace

Buffer Arm<OO::TensorKernel>::calculate(const OO::TensorKernel& op, const TensorLookup& tensors) {
  return run_kernel(*op.inner, op.inputs, tensors);
}

Buffer Arm<OO::TacticKernel>::calculate(const OO::TacticKernel& op, const TensorLookup& tensors) {
  return run_kernel(op.inner->inner, op.inputs, tensors);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// The accumulators' width.
constexpr std::uint64_t KERNEL_VALUE_BYTES = 4;

std::optional<TaggedShape> kernel_shape(const auto& shape_of) {
  try {
    return shape_of();
  } catch (const Error&) {
    return std::nullopt;
  } catch (const Panic&) {
    return std::nullopt;
  }
}

std::uint64_t tagged_elements(const TaggedShape& shape) {
  std::uint64_t v = 1;
  for (const AxisTagSize& axis : shape) v = multiply_amounts({v, axis.size});
  return v;
}

// The reads the kernel reaches: the first, the second with an ein-op, all
// with a program.
std::size_t kernel_reached_reads(const TensorKernel& kernel) {
  return kernel.vector_ops ? kernel.reads.size() : std::min<std::size_t>(kernel.reads.size(), kernel.ein_ops ? 2 : 1);
}

// Each read its input's copy, padded, then its view (slid, strided, tiled)
// decoded whole; the ein-op one step for each element of its operands'
// common shape; the vector-op program over the value and the remaining
// reads; the write.
OperatorPlan kernel_plan(const TensorKernel& kernel, std::span<const TensorIndex> indices,
                         const TensorLookup& tensors) {
  OperatorPlan plan;
  const auto add = [&](std::uint64_t work, std::uint64_t scratch) {
    plan = {add_amounts({plan.work, work}), add_amounts({plan.scratch, scratch})};
  };
  std::vector<TensorShape> read_shapes;
  for (std::size_t i = 0; i < kernel_reached_reads(kernel) && i < indices.size(); ++i) {
    const Tensor* input = find_tensor(tensors, indices[i]);
    const std::optional<TaggedShape> read = kernel_shape([&] { return output_shape(kernel.reads[i]); });
    if (input == nullptr || !read) return plan;
    const std::uint64_t elements = tagged_elements(*read), held = tensor_elements(*input);
    add(add_amounts({elements, multiply_amounts({2, held})}),
        add_amounts({multiply_amounts({elements, KERNEL_VALUE_BYTES}), multiply_amounts({2, stored_size(*input)})}));
    read_shapes.push_back(TensorShape(*read));
  }
  std::optional<TensorShape> value = read_shapes.empty() ? std::nullopt : std::optional(read_shapes.front());
  if (kernel.ein_ops && read_shapes.size() >= 2) {
    const std::optional<TaggedShape> folded = kernel_shape([&] { return output_shape(kernel.ein_ops->reduce); });
    if (!folded) return plan;
    // Both operands aligned to the common shape, then folded.
    const std::uint64_t steps = shape_elements(read_shapes[0]);
    add(multiply_amounts({3, steps}),
        multiply_amounts({add_amounts({multiply_amounts({2, steps}), tagged_elements(*folded)}), KERNEL_VALUE_BYTES}));
    value = TensorShape(*folded);
  }
  if (kernel.vector_ops && value) {
    std::vector<TensorShape> operands{*value};
    const std::size_t first = kernel.ein_ops ? 2 : 1;
    for (std::size_t i = first; i < read_shapes.size(); ++i) operands.push_back(read_shapes[i]);
    const ProgramWalk walk = walk_vector_program(*kernel.vector_ops, operands);
    add(walk.plan.work, walk.plan.scratch);
    value = walk.value;
  }
  // The write brings the value into the output's order and type.
  const std::uint64_t written = value ? shape_elements(*value) : 0;
  add(multiply_amounts({2, written}), multiply_amounts({2, written, KERNEL_VALUE_BYTES}));
  return plan;
}

// An ein-op contracts the first two reads' tensors into the output.
CalledFor kernel_calls_for(const TensorKernel& kernel, std::span<const TensorIndex> indices, TensorIndex out,
                           const TensorLookup& tensors) {
  if (!kernel.ein_ops || kernel_reached_reads(kernel) < 2 || indices.size() < 2) return {};
  return ProductGeometry{
      {find_tensor(tensors, indices[0]), find_tensor(tensors, indices[1]), find_tensor(tensors, out)}};
}

}  // namespace

OperatorPlan Arm<OO::TensorKernel>::plan(const OO::TensorKernel& op, const TensorLookup& tensors) {
  return kernel_plan(*op.inner, op.inputs, tensors);
}
OperatorPlan Arm<OO::TacticKernel>::plan(const OO::TacticKernel& op, const TensorLookup& tensors) {
  return kernel_plan(op.inner->inner, op.inputs, tensors);
}
CalledFor Arm<OO::TensorKernel>::calls_for(const OO::TensorKernel& op, const TensorLookup& tensors) {
  return kernel_calls_for(*op.inner, op.inputs, op.output, tensors);
}
CalledFor Arm<OO::TacticKernel>::calls_for(const OO::TacticKernel& op, const TensorLookup& tensors) {
  return kernel_calls_for(op.inner->inner, op.inputs, op.output, tensors);
}

}  // namespace halcyte::arms
