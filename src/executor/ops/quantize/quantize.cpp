// The quantization arms: the element types of the two tensors, not the
// kind, decide what requantize computes.

#include <limits>

#include "executor/arm/arms.hpp"
#include "executor/ops/quantize/requantize.hpp"

namespace halcyte::arms {

namespace {
Buffer convert(TensorIndex input, TensorIndex output, const Clipping& clipping, const TensorLookup& tensors) {
  const Tensor& in = tensors.try_get(input);
  const Tensor& out = tensors.try_get(output);
  return requantize(in, out, clipping.min, clipping.max);
}
}  // namespace

Buffer calculate(const OO::Quantize& op, const TensorLookup& tensors) {
  return convert(op.input, op.output, Clipping::unbounded(), tensors);
}
Buffer calculate(const OO::Dequantize& op, const TensorLookup& tensors) {
  return convert(op.input, op.output, Clipping::unbounded(), tensors);
}
Buffer calculate(const OO::Requantize& op, const TensorLookup& tensors) {
  return convert(op.input, op.output, op.clipping, tensors);
}
Buffer calculate(const OO::LowLevelRequantize& op, const TensorLookup& tensors) {
  return convert(op.input, op.output, op.clipping, tensors);
}

}  // namespace halcyte::arms
