// LowLevelSoftmax2: the float softmax of a lowered activation over every
// lowered axis of one original axis, reduced as the vector engine does.

#include <cmath>

#include "executor/arm/arms.hpp"
#include "executor/ops/softmax/softmax.hpp"
#include "executor/ops/softmax/tail_contract.hpp"
#include "npu_ir_common/shape_projection.hpp"

namespace halcyte {

Buffer calculate_low_level_softmax2(const Tensor& input, const BufferShape& shape, Tensor output,
                                    std::span<const std::uint64_t> targets, float beta) {
  // The result takes the input's sizes in the output's layout.
  check_result_bytes(output, stored_lowered_bytes(output, input.shape.array_layout().sizes));
  const nd::Array<float> x = lowered_as_f32(input);
  // The stabiliser comes from x itself, not from beta * x.
  const nd::Array<float> m = tail_contract(shape, x.view(), targets, ContractForm::Maximum);
  nd::Array<float> e = scale_f32(x.view(), beta);
  float* cells = e.data_mut();
  const float* maxima = m.data();
  for (std::uint64_t i = 0; i < e.len(); ++i) cells[i] = std::exp(cells[i] - maxima[i]);
  const nd::Array<float> s = tail_contract(shape, e.view(), targets, ContractForm::Sum);
  const float* sums = s.data();
  for (std::uint64_t i = 0; i < e.len(); ++i) cells[i] /= sums[i];
  return store_lowered_f32(std::move(output), e.view());
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::LowLevelSoftmax2>::calculate(const OO::LowLevelSoftmax2& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  Tensor output = tensors.try_get(op.output).clone();
  const LoweredReduction r = lowered_reduction(input, op.original_shape.axes(), op.original_reduce_axis,
                                               "LowLevelSoftmax2", "original_reduce_axis");
  return calculate_low_level_softmax2(input, r.shape, std::move(output), r.targets, op.beta);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// A maximum and a sum contracted over the reduced axes (see tail_contract).
OperatorPlan Arm<OO::LowLevelSoftmax2>::plan(const OO::LowLevelSoftmax2& op, const TensorLookup& tensors) {
  return two_contractions_plan(find_tensor(tensors, op.input), find_tensor(tensors, op.output));
}

}  // namespace halcyte::arms
