// LayerNormalization: run-time statistics over the trailing axes, in 32-bit
// floats for every element type.

#include <fmt/format.h>

#include <cmath>

#include "base/panic.hpp"
#include "executor/dispatch/error.hpp"
#include "executor/ops/arms.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/normalization/normalization.hpp"
#include "executor/ops/softmax/softmax.hpp"

namespace halcyte {

namespace {

std::vector<float> group_factors(const Tensor& tensor, std::uint64_t n, std::string_view role) {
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

}  // namespace

Buffer calculate_layer_normalization(Tensor input, Tensor output, const Tensor& scale, const Tensor& bias,
                                     std::uint64_t axis, float epsilon) {
  const nd::Shape sizes = input.shape.sizes();
  const std::uint64_t rank = sizes.size();
  if (axis > rank)
    throw ExecutorError(fmt::format("LayerNormalization: axis {} is beyond the input's rank {}", axis, rank));
  std::uint64_t n = 1;
  for (std::uint64_t i = axis; i < rank; ++i) n *= sizes[i];
  const auto nf = static_cast<float>(n);
  const std::vector<float> gamma = group_factors(scale, n, "scale");
  const std::vector<float> beta = group_factors(bias, n, "bias");

  const ElementKind in = input.element_type.kind();
  const ElementKind out = output.element_type.kind();
  const bool supported = in == out && (in == ElementKind::Float32 || in == ElementKind::Bfloat16 ||
                                       in == ElementKind::Uint8 || in == ElementKind::Int8);
  if (!supported)
    not_implemented(fmt::format("({}, {})", debug(input.element_type), debug(output.element_type)));
  std::vector<float> x;
  nd::Shape shape;
  if (in == ElementKind::Float32) {
    const nd::ArrayView<float> view = input.aligned_array_view<float>();
    x = view.to_vec();
    shape = view.shape();
  } else if (in == ElementKind::Bfloat16) {
    const nd::ArrayView<bf16> view = input.aligned_array_view<bf16>();
    x.reserve(view.len());
    nd::for_each(view, [&x](bf16 v) { x.push_back(bf16_widen(v)); });
    shape = view.shape();
  } else {
    const nd::Array<double> real = input.dequantize_to_array();
    x = widened(real.view());
    shape = real.shape();
  }

  if (n != 0) {
    for (std::size_t start = 0; start + n <= x.size(); start += n) {
      float* g = x.data() + start;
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
      for (std::uint64_t i = 0; i < n; ++i) {
        const float normalized = (g[i] - mean) / std_dev;
        const float scaled = normalized * gamma[i];
        g[i] = scaled + beta[i];
      }
    }
  }

  if (in == ElementKind::Float32) return Buffer::from_vec(std::move(x));
  if (in == ElementKind::Bfloat16) return Buffer::from_vec(f32_array_to_bf16(x));
  std::vector<double> real(x.begin(), x.end());
  output.quantize_from_array(nd::Array<double>::from_vec(shape, real));
  return std::move(output.buffer);
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer calculate(const OO::LayerNormalization& op, const TensorLookup& tensors) {
  Tensor input = tensors.try_get(op.input).clone();
  Tensor output = tensors.try_get(op.output).clone();
  const Tensor& scale = tensors.try_get(op.scale);
  const Tensor& bias = tensors.try_get(op.bias);
  return calculate_layer_normalization(std::move(input), std::move(output), scale, bias, op.axis, op.epsilon);
}

}  // namespace halcyte::arms
