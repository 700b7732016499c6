// The quantization arms: the element types of the two tensors, not the
// kind, decide what requantize computes.

#include <limits>
#include <string_view>

#include "executor/arm/arms.hpp"
#include "executor/ops/common/tensor_checks.hpp"
#include "executor/ops/quantize/requantize.hpp"

namespace halcyte::arms {

namespace {
// The element types and the bounds come from the model; the conversion stops
// on raw integers and on bounds it cannot order.
Buffer convert(std::string_view op, TensorIndex input, TensorIndex output, const Clipping& clipping,
               const TensorLookup& tensors) {
  const Tensor& in = tensors.try_get(input);
  const Tensor& out = tensors.try_get(output);
  require_real_values(op, "input", in.element_type, false);
  require_real_values(op, "output", out.element_type, true);
  check_clipping(clipping.min, clipping.max);
  return requantize(in, out, clipping.min, clipping.max);
}
}  // namespace

Buffer Arm<OO::Quantize>::calculate(const OO::Quantize& op, const TensorLookup& tensors) {
  return convert("Quantize", op.input, op.output, Clipping::unbounded(), tensors);
}
Buffer Arm<OO::Dequantize>::calculate(const OO::Dequantize& op, const TensorLookup& tensors) {
  return convert("Dequantize", op.input, op.output, Clipping::unbounded(), tensors);
}
Buffer Arm<OO::Requantize>::calculate(const OO::Requantize& op, const TensorLookup& tensors) {
  return convert("Requantize", op.input, op.output, op.clipping, tensors);
}
Buffer Arm<OO::LowLevelRequantize>::calculate(const OO::LowLevelRequantize& op, const TensorLookup& tensors) {
  return convert("LowLevelRequantize", op.input, op.output, op.clipping, tensors);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// Every input element read and one written, in requantize's path: the byte
// flip and the lanes hold nothing besides the result, the fixed-point
// rescale one copy of the codes, the reals the input in doubles. The result
// takes the input's sizes, whatever the output declares.
OperatorPlan conversion_plan(TensorIndex input, TensorIndex output, const Clipping& clipping,
                             const TensorLookup& tensors) {
  const Tensor* in = find_tensor(tensors, input);
  const Tensor* out = find_tensor(tensors, output);
  if (in == nullptr) return {};
  const std::uint64_t elements = tensor_elements(*in);
  OperatorPlan plan{multiply_amounts({2, elements}), 0};
  // Bounds the arm cannot order are refused before it converts.
  if (out == nullptr || !(clipping.min <= clipping.max)) return plan;
  std::uint64_t result = multiply_amounts({elements, bytes_per_element(*out)});
  switch (requantize_path(*in, *out, clipping.min, clipping.max)) {
    case RequantizePath::ByteFlip: result = stored_size(*in); break;
    case RequantizePath::FixedPoint: plan.scratch = elements; break;
    case RequantizePath::Lanes: break;
    case RequantizePath::Reals: plan.scratch = multiply_amounts({sizeof(double), elements}); break;
  }
  const std::uint64_t declared = stored_size(*out);
  plan.scratch = add_amounts({plan.scratch, result > declared ? result - declared : 0});
  return plan;
}

}  // namespace

OperatorPlan Arm<OO::Quantize>::plan(const OO::Quantize& op, const TensorLookup& tensors) {
  return conversion_plan(op.input, op.output, Clipping::unbounded(), tensors);
}
OperatorPlan Arm<OO::Dequantize>::plan(const OO::Dequantize& op, const TensorLookup& tensors) {
  return conversion_plan(op.input, op.output, Clipping::unbounded(), tensors);
}
OperatorPlan Arm<OO::Requantize>::plan(const OO::Requantize& op, const TensorLookup& tensors) {
  return conversion_plan(op.input, op.output, op.clipping, tensors);
}
OperatorPlan Arm<OO::LowLevelRequantize>::plan(const OO::LowLevelRequantize& op, const TensorLookup& tensors) {
  return conversion_plan(op.input, op.output, op.clipping, tensors);
}

}  // namespace halcyte::arms
