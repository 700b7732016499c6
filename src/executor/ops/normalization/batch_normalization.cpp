// BatchNormalization: per-channel inference statistics, the channel axis
// brought innermost first.

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/normalization/normalization.hpp"

namespace halcyte {

namespace {

template <typename T>
std::vector<T> channel_vector(const nd::ArrayView<T>& values, std::uint64_t channels, std::string_view role) {
  if (values.len() != channels)
    throw ExecutorError(
        fmt::format("BatchNormalization: {} holds {} elements for {} channels", role, values.len(), channels));
  return values.to_vec();
}

struct Bf16Ops {
  static bf16 sub(bf16 a, bf16 b) { return bf16_narrow(bf16_widen(a) - bf16_widen(b)); }
  static bf16 div(bf16 a, bf16 b) { return bf16_narrow(bf16_widen(a) / bf16_widen(b)); }
  static bf16 mul(bf16 a, bf16 b) { return bf16_narrow(bf16_widen(a) * bf16_widen(b)); }
  static bf16 add(bf16 a, bf16 b) { return bf16_narrow(bf16_widen(a) + bf16_widen(b)); }
};

template <typename T>
struct PlainOps {
  static T sub(T a, T b) { return a - b; }
  static T div(T a, T b) { return a / b; }
  static T mul(T a, T b) { return a * b; }
  static T add(T a, T b) { return a + b; }
};

// Runs of `channels` elements: y = ((y - mean) / std) * scale + bias, each
// step rounded by Ops; a true division, not a reciprocal.
template <typename T, typename Ops>
void normalize_runs(std::span<T> y, const std::vector<T>& mean, const std::vector<T>& std_dev,
                    const std::vector<T>& scale, const std::vector<T>& bias) {
  const std::size_t channels = mean.size();
  for (std::size_t start = 0; start + channels <= y.size(); start += channels) {
    T* run = y.data() + start;
    for (std::size_t j = 0; j < channels; ++j)
      run[j] = Ops::add(Ops::mul(Ops::div(Ops::sub(run[j], mean[j]), std_dev[j]), scale[j]), bias[j]);
  }
}

void check_channels(std::uint64_t channels) {
  if (channels == 0) throw ExecutorError("BatchNormalization: the input has 0 channels");
}

}  // namespace

template <typename T>
nd::Array<T> calculate_batch_normalization(const nd::ArrayView<T>& input, const nd::ArrayView<T>& mean,
                                           const nd::ArrayView<T>& var, const nd::ArrayView<T>& scale,
                                           const nd::ArrayView<T>& bias, float epsilon, std::uint64_t channels) {
  check_channels(channels);
  const std::vector<T> s = channel_vector(scale, channels, "scale");
  const std::vector<T> b = channel_vector(bias, channels, "bias");
  const std::vector<T> m = channel_vector(mean, channels, "mean");
  const std::vector<T> v = channel_vector(var, channels, "var");
  nd::Array<T> y = input.as_standard_layout();
  const std::span<T> cells(y.data_mut(), y.len());
  if constexpr (std::is_same_v<T, bf16>) {
    const std::vector<bf16> std_dev =
        bf16_sqrt_with_epsilon(nd::ArrayView<bf16>::from_data(v, nd::Shape{channels}), epsilon).to_vec();
    normalize_runs<bf16, Bf16Ops>(cells, m, std_dev, s, b);
  } else {
    std::vector<T> std_dev;
    std_dev.reserve(channels);
    for (const T x : v) std_dev.push_back(std::sqrt(x + epsilon));
    normalize_runs<T, PlainOps<T>>(cells, m, std_dev, s, b);
  }
  return y;
}

template nd::Array<float> calculate_batch_normalization(const nd::ArrayView<float>&, const nd::ArrayView<float>&,
                                                        const nd::ArrayView<float>&, const nd::ArrayView<float>&,
                                                        const nd::ArrayView<float>&, float, std::uint64_t);
template nd::Array<bf16> calculate_batch_normalization(const nd::ArrayView<bf16>&, const nd::ArrayView<bf16>&,
                                                       const nd::ArrayView<bf16>&, const nd::ArrayView<bf16>&,
                                                       const nd::ArrayView<bf16>&, float, std::uint64_t);

nd::Array<double> calculate_quantized_batch_normalization(const Tensor& input, const Tensor& mean, const Tensor& var,
                                                          const Tensor& scale, const Tensor& bias, float epsilon,
                                                          std::uint64_t channels) {
  check_channels(channels);
  const nd::Array<double> x = input.dequantize_to_array();
  const nd::Array<double> scale_real = scale.dequantize_to_array();
  const nd::Array<double> bias_real = bias.dequantize_to_array();
  const nd::Array<double> mean_real = mean.dequantize_to_array();
  const nd::Array<double> var_real = var.dequantize_to_array();
  const std::vector<double> s = channel_vector(scale_real.view(), channels, "scale");
  const std::vector<double> b = channel_vector(bias_real.view(), channels, "bias");
  const std::vector<double> m = channel_vector(mean_real.view(), channels, "mean");
  const std::vector<double> v = channel_vector(var_real.view(), channels, "var");
  std::vector<double> std_dev;
  std_dev.reserve(channels);
  for (const double x_var : v) std_dev.push_back(std::sqrt(x_var + static_cast<double>(epsilon)));
  nd::Array<double> y = x.as_standard_layout();
  normalize_runs<double, PlainOps<double>>(std::span<double>(y.data_mut(), y.len()), m, std_dev, s, b);
  return y;
}

}  // namespace halcyte

namespace halcyte::arms {

namespace {

// The channel count and the permutations that bring the channel axis
// innermost and back.
struct ChannelLayout {
  std::uint64_t channels = 1;
  std::optional<std::vector<std::uint64_t>> forward;
  std::optional<std::vector<std::uint64_t>> backward;
};

ChannelLayout channel_layout(const TensorShape& shape) {
  ChannelLayout layout;
  const std::uint64_t rank = shape.ndim();
  if (rank < 2) return layout;
  if (shape.is_labeled()) {
    layout.channels = shape.channel();
    const AxisMap labels = shape.axis_map();
    layout.forward = axes_permutation(labels, NHWC);
    layout.backward = axes_permutation(NHWC, labels);
    return layout;
  }
  layout.channels = shape.logical_sizes()[1];
  std::vector<std::uint64_t> forward{0};
  std::vector<std::uint64_t> backward{0, rank - 1};
  for (std::uint64_t i = 2; i < rank; ++i) forward.push_back(i);
  forward.push_back(1);
  for (std::uint64_t i = 1; i + 1 < rank; ++i) backward.push_back(i);
  layout.forward = std::move(forward);
  layout.backward = std::move(backward);
  return layout;
}

template <typename T>
Buffer float_batch_normalization(const Tensor& permuted, const OO::BatchNormalization& op, const TensorLookup& tensors,
                                 const ChannelLayout& layout) {
  const nd::ArrayView<T> x = permuted.aligned_array_view<T>();
  const nd::ArrayView<T> mean = tensors.try_get(op.mean).aligned_array_view<T>();
  const nd::ArrayView<T> var = tensors.try_get(op.var).aligned_array_view<T>();
  const nd::ArrayView<T> scale = tensors.try_get(op.scale).aligned_array_view<T>();
  const nd::ArrayView<T> bias = tensors.try_get(op.bias).aligned_array_view<T>();
  const nd::Array<T> y = calculate_batch_normalization<T>(x, mean, var, scale, bias, op.epsilon, layout.channels);
  if (!layout.backward) return Buffer::from_vec(y.to_vec());
  return Buffer::from_vec(y.view().permuted_axes(*layout.backward).to_vec());
}

}  // namespace

Buffer calculate(const OO::BatchNormalization& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& scale = tensors.try_get(op.scale);
  const Tensor& bias = tensors.try_get(op.bias);
  const Tensor& mean = tensors.try_get(op.mean);
  const Tensor& var = tensors.try_get(op.var);
  const Tensor& output = tensors.try_get(op.output);
  const ElementKind in = input.element_type.kind();
  const ElementKind out = output.element_type.kind();
  const ChannelLayout layout = channel_layout(input.shape);
  Tensor permuted = input.clone();
  if (layout.forward) permuted.permute(*layout.forward);
  if (in != out) not_implemented("calcualte BatchNormalization");
  switch (in) {
    case ElementKind::Float32: return float_batch_normalization<float>(permuted, op, tensors, layout);
    case ElementKind::Bfloat16: return float_batch_normalization<bf16>(permuted, op, tensors, layout);
    case ElementKind::Uint8:
    case ElementKind::Int8: {
      Tensor result = output.clone();
      if (layout.forward) result.shape.permute(*layout.forward);
      nd::Array<double> y =
          calculate_quantized_batch_normalization(permuted, mean, var, scale, bias, op.epsilon, layout.channels);
      result.quantize_from_array(std::move(y));
      if (layout.backward) result.permute(*layout.backward);
      return std::move(result.buffer);
    }
    default: not_implemented("calcualte BatchNormalization");
  }
}

}  // namespace halcyte::arms
