// The MatMul and Gemm arms: a MatMul whose right operand is one plain matrix
// runs as a 1x1 convolution, any other float product batched (once its size
// is known to fill the output); Gemm picks the route by its output's first
// size alone.

#include <bit>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/small_types.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/matmul/matmul.hpp"

namespace halcyte::arms {

namespace {

template <typename T>
Buffer batched_product(const Tensor& lhs, const Tensor& rhs, const Tensor& output) {
  check_product_fills(batch_matmul_shape<T>(lhs, rhs), output);
  return batch_matmul<T>(lhs, rhs);
}

}  // namespace

Buffer calculate(const OO::MatMul& op, const TensorLookup& tensors) {
  const Tensor& lhs = tensors.try_get(op.lhs);
  const Tensor& rhs = tensors.try_get(op.rhs);
  const Tensor& output = tensors.try_get(op.output);
  const ElementKind kind = lhs.element_type.kind();
  const bool uniform = rhs.element_type.kind() == kind && output.element_type.kind() == kind;
  const bool supported = kind == ElementKind::Float32 || kind == ElementKind::Bfloat16 || kind == ElementKind::Uint8 ||
                         kind == ElementKind::Int8;
  if (!uniform || !supported)
    throw ExecutorError(fmt::format("incompatible element types: ({}, {}, {})", debug(lhs.element_type),
                                    debug(rhs.element_type), debug(output.element_type)));
  const bool convertible = is_conv_convertible(lhs, rhs);
  switch (kind) {
    case ElementKind::Float32:
      return convertible ? matmul_as_conv2d<float>(lhs, rhs, output) : batched_product<float>(lhs, rhs, output);
    case ElementKind::Bfloat16:
      return convertible ? matmul_as_conv2d<bf16>(lhs, rhs, output) : batched_product<bf16>(lhs, rhs, output);
    default: break;
  }
  if (!convertible) panic("not yet implemented: TODO: implement calculation of non conv convertible MatMul");
  return kind == ElementKind::Uint8 ? matmul_as_conv2d<std::uint8_t>(lhs, rhs, output)
                                    : matmul_as_conv2d<std::int8_t>(lhs, rhs, output);
}

Buffer calculate(const OO::Gemm& op, const TensorLookup& tensors) {
  const Tensor& lhs = tensors.try_get(op.lhs);
  const Tensor& rhs = tensors.try_get(op.rhs);
  const Tensor& bias = tensors.try_get(op.bias);
  const Tensor& output = tensors.try_get(op.output);
  const nd::Shape out_sizes = output.shape.sizes();
  if (out_sizes.size() == 0) throw ExecutorError(fmt::format("Gemm output {} has no axes", output.shape));
  const GemmRoute route = std::has_single_bit(out_sizes[0]) ? GemmRoute::Convolution : GemmRoute::Batched;
  const ElementKind kind = lhs.element_type.kind();
  const bool uniform =
      rhs.element_type.kind() == kind && bias.element_type.kind() == kind && output.element_type.kind() == kind;
  const auto run = [&]<typename T>(T alpha, T beta) {
    return calculate_gemm<T>(lhs, rhs, bias, output, alpha, beta, op.trans_a, op.trans_b, route);
  };
  if (uniform && kind == ElementKind::Float32) return run(op.alpha, op.beta);
  if (uniform && kind == ElementKind::Bfloat16)
    return run(bf16_keeping_subnormals(op.alpha), bf16_keeping_subnormals(op.beta));
  if (uniform && (kind == ElementKind::Uint8 || kind == ElementKind::Int8))
    return calculate_quantized_gemm(lhs, rhs, bias, output, op.alpha, op.beta, op.trans_a, op.trans_b, route);
  throw ExecutorError(fmt::format("incompatible element types: ({}, {}, {}, {})", debug(lhs.element_type),
                                  debug(rhs.element_type), debug(bias.element_type), debug(output.element_type)));
}

}  // namespace halcyte::arms
