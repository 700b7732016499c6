// LowLevelLayerNormalization: layer statistics of a lowered activation over
// every lowered axis of the original axes from the start axis on, summed by
// the vector engine's contraction.

#include <cmath>

#include "executor/arm/arms.hpp"
#include "executor/ops/normalization/normalization.hpp"
#include "executor/ops/softmax/softmax_steps.hpp"
#include "executor/ops/softmax/tail_contract.hpp"
#include "npu_ir_common/shape_projection.hpp"

namespace halcyte {

// Neither scale nor bias is applied: the NPU program this mirrors leaves
// them to the operators that follow.
Buffer calculate_low_level_layer_normalization(const Tensor& input, const BufferShape& shape, Tensor output,
                                               std::span<const std::uint64_t> reduced, float count, float epsilon) {
  // The result takes the input's sizes in the output's layout.
  check_result_bytes(output, stored_lowered_bytes(output, input.shape.array_layout().sizes));
  const nd::Array<float> x = lowered_as_f32(input);
  const std::uint64_t len = x.len();
  const float* xs = x.data();
  // Every term is divided before it is summed, as the NPU does.
  std::vector<float> scaled(xs, xs + len);
  for (float& v : scaled) v /= count;
  const nd::Array<float> mean =
      tail_contract(shape, nd::ArrayView<float>::from_data(scaled, x.shape()), reduced, ContractForm::Sum);
  const float* means = mean.data();
  for (std::uint64_t i = 0; i < len; ++i) {
    const float d = xs[i] - means[i];
    scaled[i] = (d * d) / count;
  }
  const nd::Array<float> var =
      tail_contract(shape, nd::ArrayView<float>::from_data(scaled, x.shape()), reduced, ContractForm::Sum);
  const float* vars = var.data();
  for (std::uint64_t i = 0; i < len; ++i) scaled[i] = (xs[i] - means[i]) / std::sqrt(vars[i] + epsilon);
  return store_lowered_f32(std::move(output), nd::ArrayView<float>::from_data(scaled, x.shape()));
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::LowLevelLayerNormalization>::calculate(const OO::LowLevelLayerNormalization& op,
                                                      const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  Tensor output = tensors.try_get(op.output).clone();
  const LoweredReduction r = lowered_reduction(input, op.original_shape.axes(), op.original_reduce_start_axis,
                                               "LowLevelLayerNormalization", "original_reduce_start_axis");
  std::vector<AxisTagSizeStride> chain;
  for (const AxisTagSize* axis : r.shape.axes()) chain.push_back({axis->tag, axis->size, 0});
  const std::uint64_t n = labeled_axes_size_product(r.targets, chain, 1);
  return calculate_low_level_layer_normalization(input, r.shape, std::move(output), r.targets, static_cast<float>(n),
                                                 op.epsilon);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// A mean and a variance contracted over the reduced axes (see
// tail_contract).
OperatorPlan Arm<OO::LowLevelLayerNormalization>::plan(const OO::LowLevelLayerNormalization& op,
                                                       const TensorLookup& tensors) {
  return two_contractions_plan(find_tensor(tensors, op.input), find_tensor(tensors, op.output));
}

}  // namespace halcyte::arms
