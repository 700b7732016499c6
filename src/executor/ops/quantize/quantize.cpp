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

Buffer calculate(const OO::Quantize& op, const TensorLookup& tensors) {
  return convert("Quantize", op.input, op.output, Clipping::unbounded(), tensors);
}
Buffer calculate(const OO::Dequantize& op, const TensorLookup& tensors) {
  return convert("Dequantize", op.input, op.output, Clipping::unbounded(), tensors);
}
Buffer calculate(const OO::Requantize& op, const TensorLookup& tensors) {
  return convert("Requantize", op.input, op.output, op.clipping, tensors);
}
Buffer calculate(const OO::LowLevelRequantize& op, const TensorLookup& tensors) {
  return convert("LowLevelRequantize", op.input, op.output, op.clipping, tensors);
}

}  // namespace halcyte::arms
