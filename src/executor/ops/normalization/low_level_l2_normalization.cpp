// LowLevelL2Normalization: the fixed-point L2 normalization over the rows of
// a lowered activation.

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/normalization/normalization.hpp"
#include "executor/ops/softmax/lowered_rows.hpp"
#include "npu_alu/softmax.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {

namespace {

constexpr AxisMap L2_ROW_ORDER{AxisLabel::H, AxisLabel::W, AxisLabel::N, AxisLabel::Ho, AxisLabel::Co, AxisLabel::C};

}  // namespace

// Every stored cell takes part in the sum of squares, also channel slots that
// hold no data of the unlowered tensor: the NPU sums the whole row.
template <typename T>
Buffer calculate_low_level_l2_normalization(const Tensor& input, std::int32_t output_zero_point) {
  const std::int32_t input_zero_point = input.element_type.zero_point();
  if (!input.shape.as_lowered_activation().is_last_label(AxisLabel::C))
    throw ExecutorError("LowLevelL2Normalization: the channel axis C must be the last axis of the lowered input");
  return map_lowered_rows<T>(
      input, L2_ROW_ORDER, "LowLevelL2Normalization", UINT64_MAX, [&](nd::Array<T> row, std::uint64_t) {
        return quantized_lp_normalization<T>(std::move(row), input_zero_point, output_zero_point, 2);
      });
}

template Buffer calculate_low_level_l2_normalization<std::uint8_t>(const Tensor&, std::int32_t);
template Buffer calculate_low_level_l2_normalization<std::int8_t>(const Tensor&, std::int32_t);

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::LowLevelL2Normalization>::calculate(const OO::LowLevelL2Normalization& op, const TensorLookup& tensors) {
  const ElementKind in = tensors.try_get(op.input).element_type.kind();
  const Tensor& output = tensors.try_get(op.output);
  const ElementKind out = output.element_type.kind();
  const bool signed_pair = in == ElementKind::Int8 && out == ElementKind::Int8;
  const bool unsigned_pair = in == ElementKind::Uint8 && out == ElementKind::Uint8;
  if (!signed_pair && !unsigned_pair) not_implemented("LowLevelL2Normalization");
  const Tensor& input = tensors.try_get(op.input);
  const std::int32_t zo = output.element_type.zero_point();
  if (signed_pair) return calculate_low_level_l2_normalization<std::int8_t>(input, zo);
  return calculate_low_level_l2_normalization<std::uint8_t>(input, zo);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// The rows in the working order, each copied into an array and out again
// around its norm, then laid out again with their blocks aligned before
// the result, which takes the input's sizes: a byte for each aligned cell.
OperatorPlan Arm<OO::LowLevelL2Normalization>::plan(const OO::LowLevelL2Normalization& op,
                                                    const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr) return {};
  const auto* shape = input->shape.get_if<LoweredActivationShape>();
  if (shape == nullptr) return {};
  try {
    const LoweredRows g = lowered_rows(*shape);
    const std::uint64_t cells = multiply_amounts({g.rows, g.blocks, g.stored});
    const std::uint64_t aligned = multiply_amounts({g.rows, g.blocks, g.aligned});
    const std::uint64_t row = multiply_amounts({g.blocks, g.stored});
    return {add_amounts({multiply_amounts({6, cells}), multiply_amounts({2, aligned})}),
            add_amounts({cells, multiply_amounts({3, row}), multiply_amounts({2, aligned})}),
            // An input whose C is not last is refused before any row.
            shape->is_last_label(AxisLabel::C) ? lowered_rows_result(*input, *output, aligned) : std::nullopt};
  } catch (const Error&) {
    return {};
  } catch (const Panic&) {
    return {};
  }
}

}  // namespace halcyte::arms
