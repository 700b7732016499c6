// Tensor kernels: the inputs in list order through the kernel's stages; the
// output tensor takes the buffer, the rest of the result is dropped. A tactic
// is its inner kernel, whatever its kind.

#include <vector>

#include "executor/arm/arms.hpp"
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

OperatorPlan Arm<OO::TensorKernel>::plan(const OO::TensorKernel&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::TacticKernel>::plan(const OO::TacticKernel&, const TensorLookup&) { return LINEAR_ONLY; }

}  // namespace halcyte::arms
