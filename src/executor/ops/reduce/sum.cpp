// Element-wise sum of several tensors broadcast to the output's sizes.
// Int32 inputs into an Int8 output stay in integers: wrapped sums rescaled by
// input 0's scale only (the other inputs' quantization is not read), as the
// NPU does; every other combination adds dequantized values in double
// precision and quantizes them with the output's parameters.

#include <fmt/format.h>

#include "base/checked.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/common/tensor_checks.hpp"
#include "npu_alu/fixed_point.hpp"

namespace halcyte::arms {

namespace {

// The first input is copied, the others combined with `op` in list order, so
// that a lone -0.0 keeps its sign. Row-major over `sizes`.
template <typename T, typename Op>
void fold_broadcast(std::vector<T>& acc, const nd::ArrayView<T>& input, const nd::Shape& sizes, std::size_t which,
                    Op op) {
  const std::optional<nd::ArrayView<T>> stretched = input.broadcast(sizes);
  if (!stretched)
    throw ExecutorError(
        fmt::format("Sum input {} of sizes {} cannot be broadcast to the output's {}", which, input.shape(), sizes));
  if (which == 0) {
    acc = stretched->to_vec();
    return;
  }
  std::size_t i = 0;
  nd::for_each(*stretched, [&](T v) {
    acc[i] = op(acc[i], v);
    ++i;
  });
}

}  // namespace

Buffer Arm<OO::Sum>::calculate(const OO::Sum& op, const TensorLookup& tensors) {
  std::vector<const Tensor*> inputs;
  for (const TensorIndex index : op.inputs) inputs.push_back(&tensors.try_get(index));
  Tensor result = tensors.try_get(op.output).clone();
  if (inputs.empty()) throw ExecutorError("Sum has no inputs");
  const nd::Shape sizes = result.shape.sizes();
  const bool all_i32 =
      std::ranges::all_of(inputs, [](const Tensor* t) { return t->element_type.kind() == ElementKind::Int32; });
  if (all_i32 && result.element_type.kind() == ElementKind::Int8) {
    std::vector<std::int32_t> acc;
    for (std::size_t i = 0; i < inputs.size(); ++i)
      fold_broadcast(acc, inputs[i]->array_view<std::int32_t>(), sizes, i, wrapping_add<std::int32_t>);
    const double s_in = inputs[0]->element_type.scale();
    const auto [zp_out, s_out] = result.element_type.zero_point_and_scale();
    const auto [multiplier, shift] = quantize_multiplier(s_in / s_out);
    for (std::int32_t& x : acc) x = multiply_by_quantized_multiplier(x, multiplier, shift);
    const nd::Array<std::int32_t> shifted = add_scalar_i32(nd::Array<std::int32_t>::from_vec(sizes, acc), zp_out);
    return Buffer::from_vec(saturate_to_i8(shifted.view()).to_vec());
  }
  require_real_values("Sum", "output", result.element_type, true);
  for (const Tensor* input : inputs) require_real_values("Sum", "input", input->element_type, false);
  std::vector<double> acc;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const nd::Array<double> real = inputs[i]->dequantize_to_array();
    fold_broadcast(acc, real.view(), sizes, i, [](double a, double b) { return a + b; });
  }
  result.quantize_from_array(nd::Array<double>::from_vec(sizes, std::move(acc)));
  return result.buffer;
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// Every input folded into the output's sizes in double precision: an input
// as real values, the sums, the quantized result.
OperatorPlan Arm<OO::Sum>::plan(const OO::Sum& op, const TensorLookup& tensors) {
  const Tensor* output = find_tensor(tensors, op.output);
  if (output == nullptr) return {};
  const std::uint64_t elements = tensor_elements(*output);
  std::uint64_t widest = 0;
  for (const TensorIndex index : op.inputs)
    if (const Tensor* input = find_tensor(tensors, index)) widest = std::max(widest, tensor_elements(*input));
  const std::uint64_t folds = multiply_amounts({elements, op.inputs.size()});
  return {folds, folds,
          add_amounts({multiply_amounts({sizeof(double), add_amounts({elements, widest})}), stored_size(*output)})};
}

}  // namespace halcyte::arms
