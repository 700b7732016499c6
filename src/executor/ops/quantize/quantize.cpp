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

OperatorPlan Arm<OO::Quantize>::plan(const OO::Quantize&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::Dequantize>::plan(const OO::Dequantize&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::Requantize>::plan(const OO::Requantize&, const TensorLookup&) { return LINEAR_ONLY; }
OperatorPlan Arm<OO::LowLevelRequantize>::plan(const OO::LowLevelRequantize&, const TensorLookup&) {
  return LINEAR_ONLY;
}

}  // namespace halcyte::arms
