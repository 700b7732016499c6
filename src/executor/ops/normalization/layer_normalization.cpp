// LayerNormalization: run-time statistics over the trailing axes, in 32-bit
// floats for every element type.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/tensor_checks.hpp"
#include "executor/ops/normalization/layer_norm_rows.hpp"
#include "executor/ops/normalization/normalization.hpp"
#include "executor/ops/softmax/softmax.hpp"

namespace halcyte {

namespace {

std::vector<float> group_factors(const Tensor& tensor, std::uint64_t n, std::string_view role) {
  require_real_values("LayerNormalization", role, tensor.element_type, false);
  const nd::Array<double> real = tensor.dequantize_to_array();
  if (real.len() != n)
    throw ExecutorError(fmt::format("LayerNormalization: {} holds {} elements for groups of {}", role, real.len(), n));
  std::vector<float> out;
  out.reserve(n);
  nd::for_each(real.view(), [&out](double v) { out.push_back(static_cast<float>(v)); });
  return out;
}

std::vector<float> widened(const nd::ArrayView<double>& real) {
  std::vector<float> out;
  out.reserve(real.len());
  nd::for_each(real, [&out](double v) { out.push_back(static_cast<float>(v)); });
  return out;
}

constexpr std::uint64_t AFFINE_VECTOR = 8;

// Each group of n elements of x, the statistics in two passes and then the
// affine step, written to y (which may be x).
void layer_normalize_groups(const float* x, float* y, std::uint64_t groups, std::uint64_t n,
                            const std::vector<float>& gamma, const std::vector<float>& beta, float epsilon) {
  if (kernel_path() == KernelPath::Fast)
    return layer_norm_rows_fast(x, y, groups, n, gamma.data(), beta.data(), epsilon);
  const auto nf = static_cast<float>(n);
  const float* scale = gamma.data();
  const float* bias = beta.data();
  for (std::uint64_t r = 0; r < groups; ++r) {
    const float* g = x + r * n;
    float* out = y + r * n;
    float sum = 0.0F;
    for (std::uint64_t i = 0; i < n; ++i) sum += g[i];
    const float mean = sum / nf;
    float q = 0.0F;
    for (std::uint64_t i = 0; i < n; ++i) {
      const float d = g[i] - mean;
      const float square = d * d;
      q += square;
    }
    const float variance = q / nf;
    const float std_dev = std::sqrt(variance + epsilon);
    const auto affine = [&](std::uint64_t i, float v) { return (v - mean) / std_dev * scale[i] + bias[i]; };
    std::uint64_t i = 0;
    // Eight at a time through a local copy: a fixed count the compiler turns
    // into vector instructions, safe when out is g.
    for (; i + AFFINE_VECTOR <= n; i += AFFINE_VECTOR) {
      std::array<float, AFFINE_VECTOR> v;
      for (std::uint64_t k = 0; k < AFFINE_VECTOR; ++k) v[k] = g[i + k];
      for (std::uint64_t k = 0; k < AFFINE_VECTOR; ++k) v[k] = affine(i + k, v[k]);
      for (std::uint64_t k = 0; k < AFFINE_VECTOR; ++k) out[i + k] = v[k];
    }
    for (; i < n; ++i) out[i] = affine(i, g[i]);
  }
}

}  // namespace

Buffer calculate_layer_normalization(Tensor input, Tensor output, const Tensor& scale, const Tensor& bias,
                                     std::uint64_t axis, float epsilon) {
  const nd::Shape sizes = input.shape.sizes();
  const std::uint64_t rank = sizes.size();
  if (axis > rank)
    throw ExecutorError(fmt::format("LayerNormalization: axis {} is beyond the input's rank {}", axis, rank));
  std::uint64_t n = 1;
  for (std::uint64_t i = axis; i < rank; ++i) n *= sizes[i];
  const std::vector<float> gamma = group_factors(scale, n, "scale");
  const std::vector<float> beta = group_factors(bias, n, "bias");

  const ElementKind in = input.element_type.kind();
  const ElementKind out = output.element_type.kind();
  const bool supported = in == out && (in == ElementKind::Float32 || in == ElementKind::Bfloat16 ||
                                       in == ElementKind::Uint8 || in == ElementKind::Int8);
  if (!supported) not_implemented(fmt::format("({}, {})", debug(input.element_type), debug(output.element_type)));
  if (in == ElementKind::Float32) {
    // Read where the elements lie and written once into the output block.
    const nd::ArrayView<float> view = input.aligned_array_view<float>();
    const std::uint64_t bytes = view.len() * sizeof(float);
    if (bytes == 0) return Buffer();
    std::shared_ptr<nd::Memory> memory = nd::Memory::allocate_for_overwrite(bytes);
    layer_normalize_groups(view.data(), reinterpret_cast<float*>(memory->data_mut()), view.len() / n, n, gamma, beta,
                           epsilon);
    return Buffer(std::move(memory), bytes);
  }
  std::vector<float> x;
  nd::Shape shape;
  if (in == ElementKind::Bfloat16) {
    const nd::ArrayView<bf16> view = input.aligned_array_view<bf16>();
    x.reserve(view.len());
    nd::for_each(view, [&x](bf16 v) { x.push_back(bf16_widen(v)); });
    shape = view.shape();
  } else {
    const nd::Array<double> real = input.dequantize_to_array();
    x = widened(real.view());
    shape = real.shape();
  }
  if (n != 0) layer_normalize_groups(x.data(), x.data(), x.size() / n, n, gamma, beta, epsilon);

  if (in == ElementKind::Bfloat16) return Buffer::from_vec(f32_array_to_bf16(x));
  std::vector<double> real(x.begin(), x.end());
  output.quantize_from_array(nd::Array<double>::from_vec(shape, real));
  return std::move(output.buffer);
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::LayerNormalization>::calculate(const OO::LayerNormalization& op, const TensorLookup& tensors) {
  Tensor input = tensors.try_get(op.input).clone();
  Tensor output = tensors.try_get(op.output).clone();
  const Tensor& scale = tensors.try_get(op.scale);
  const Tensor& bias = tensors.try_get(op.bias);
  return calculate_layer_normalization(std::move(input), std::move(output), scale, bias, op.axis, op.epsilon);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// Two statistics passes and the affine step per group, in 32-bit floats.
// The scale and the bias are dequantized and narrowed into vectors; a
// Float32 input is read in place into the result, a Bfloat16 one widened
// into a vector; an 8-bit one is dequantized, narrowed into a vector,
// widened back into a vector of doubles and its array, which the
// quantization reads out once more before its codes, all held together.
OperatorPlan Arm<OO::LayerNormalization>::plan(const OO::LayerNormalization& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr) return {};
  std::uint64_t factors = 0;
  for (const TensorIndex index : {op.scale, op.bias})
    if (const Tensor* t = find_tensor(tensors, index)) factors = std::max(factors, tensor_elements(*t));
  const std::uint64_t elements = tensor_elements(*input);
  // Each factor's doubles and their array, and the two vectors.
  const std::uint64_t factor_bytes = multiply_amounts({32, factors});
  switch (input->element_type.kind()) {
    case ElementKind::Float32: return {multiply_amounts({3, elements}), factor_bytes};
    case ElementKind::Bfloat16:
      return {multiply_amounts({5, elements}), add_amounts({factor_bytes, multiply_amounts({4, elements})})};
    case ElementKind::Uint8:
    case ElementKind::Int8:
      return {multiply_amounts({10, elements}), add_amounts({factor_bytes, multiply_amounts({30, elements})})};
    default: return {};
  }
}

}  // namespace halcyte::arms
