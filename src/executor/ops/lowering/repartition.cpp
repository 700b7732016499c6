// Arms that move a tensor between the NPU's partitioned layouts without
// changing a value: the repartition kinds, table lowering and coalescing.

#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"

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
// covers read as zeros.
Buffer Arm<OO::Coalesce>::calculate(const OO::Coalesce& op, const TensorLookup& tensors) {
  const Tensor& output = tensors.try_get(op.output);
  Tensor target =
      Tensor::with_buffer(output.shape, output.element_type, BufferMemory::allocate(output.size_in_bytes()));
  const std::size_t n = std::min(op.inputs.size(), op.offset.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Tensor& input = tensors.try_get(op.inputs[i]);
    TensorShape placed = input.shape;
    if (op.offset[i] > static_cast<std::uint64_t>(INT64_MAX))
      throw ExecutorError("Coalesce offset " + std::to_string(op.offset[i]) + " is out of range");
    placed.set_base_offset(static_cast<std::int64_t>(op.offset[i]));
    target.shape = std::move(placed);
    target.to_shape(input.shape, input.buffer);
  }
  return std::move(target.buffer);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

OperatorPlan Arm<OO::Repartition>::plan(const OO::Repartition&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::TensorDmaRepartition>::plan(const OO::TensorDmaRepartition&, const TensorLookup&) {
  return LINEAR_ONLY;
}
OperatorPlan Arm<OO::Reheight>::plan(const OO::Reheight&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::AlignedRepartition>::plan(const OO::AlignedRepartition&, const TensorLookup&) {
  return LINEAR_ONLY;
}
OperatorPlan Arm<OO::LowerTable>::plan(const OO::LowerTable&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::Coalesce>::plan(const OO::Coalesce&, const TensorLookup&) { return LINEAR_ONLY; }

}  // namespace halcyte::arms
