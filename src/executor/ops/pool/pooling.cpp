// MaxPool2d pools dequantized values in double precision; AveragePool2d
// averages float tensors in their own arithmetic and runs 8-bit tensors as a
// depthwise convolution with a constant filter.

#include "executor/ops/pool/pooling.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/common/tensor_checks.hpp"
#include "executor/ops/common/window.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/conv/depthwise.hpp"
#include "executor/ops/layout/slicing.hpp"
#include "executor/ops/maps/unary_maps.hpp"
#include "executor/ops/reduce/mean.hpp"
#include "npu_ir_common/axis_label.hpp"
#include "npu_utils/pad.hpp"

namespace halcyte {

namespace {

using Wide = unsigned __int128;

// Output sizes and windows come from the model: a window past the padded
// input is an error here, before the array routines would stop on it. An
// empty kernel reaches nothing.
void check_pool_windows(const char* op, const nd::Shape& padded, const nd::Shape& out, const HeightWidth& kernel,
                        const HeightWidth& stride, const HeightWidth& dilation) {
  const auto check_axis = [op](const char* axis, std::uint64_t size, std::uint64_t padded_size, std::uint64_t k,
                               std::uint64_t s, std::uint64_t d) {
    if (size == 0) return;
    const Wide reach = Wide{size - 1} * s + (k == 0 ? Wide{0} : Wide{k - 1} * d + 1);
    if (reach > padded_size)
      throw ExecutorError(fmt::format("{}: {} output {} with stride {} reach past the padded input's {}", op, size,
                                      axis, s, padded_size));
  };
  check_axis("rows", out[1], padded[1], kernel.height, stride.height, dilation.height);
  check_axis("columns", out[2], padded[2], kernel.width, stride.width, dilation.width);
  if (out[0] > padded[0] || out[3] > padded[3])
    throw ExecutorError(
        fmt::format("{}: output sizes {} exceed the input's {}", op, sizes_text(out), sizes_text(padded)));
}

// The padding of an NHWC input against the output's windows and their
// reads, before the padded input is made.
void check_pool_padding(const nd::Shape& input, const Padding& padding, const HeightWidth& kernel,
                        const HeightWidth& stride, const HeightWidth& dilation, const TensorShape& output) {
  check_padded_size(input, padding);
  check_padding_allowed_nhwc(input, padding, kernel, stride, dilation, input[3], 1, labeled_height_width(output));
}

std::vector<std::size_t> label_permutation(const AxisMap& from, const AxisMap& to) {
  const std::vector<std::uint64_t> p = axes_permutation(from, to);
  return {p.begin(), p.end()};
}

nd::Shape nhwc_sizes(const TensorShape& shape) { return shape.transpose_to(NHWC).sizes(); }

template <typename T>
T add_in(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, bf16>)
    return bf16_narrow(bf16_widen(a) + bf16_widen(b));
  else
    return a + b;
}

template <typename T>
Buffer average_pool_float(const Tensor& input, const Tensor& output, const OperatorOption::AveragePool2d& op) {
  const nd::ArrayView<T> in = nhwc_view<T>(input);
  // Dense windows: the dilation plays no part.
  check_pool_padding(in.shape(), op.padding, op.kernel, op.stride, HeightWidth::ones(), output.shape);
  const nd::Array<T> padded = pad_nhwc<T>(in, op.padding, T{});
  const nd::Shape out = nhwc_sizes(output.shape);
  // The float path reads dense windows: the dilation plays no part, and an
  // empty kernel gives 0 / 0.
  check_pool_windows("AveragePool2d", padded.shape(), out, op.kernel, op.stride, HeightWidth::ones());
  const nd::ArrayView<T> p = padded.view();
  nd::Array<T> result = nd::Array<T>::from_shape_fn(out, [&](std::span<const std::uint64_t> index) {
    return average_pool_window_mean<T>(p, op.stride, op.kernel, index[0], index[1], index[2], index[3]);
  });
  return nhwc_result_in_order<T>(std::move(result), output.shape.axis_map());
}

}  // namespace

nd::Array<double> calculate_max_pool2d(nd::Array<double> input, const TensorShape& output_shape, const Padding& padding,
                                       const HeightWidth& stride, const HeightWidth& dilation, HeightWidth kernel,
                                       double pad_value) {
  if (input.ndim() == 4) check_pool_padding(input.shape(), padding, kernel, stride, dilation, output_shape);
  const auto amount = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  const std::array<AxisPair, 4> pairs{AxisPair{0, 0}, AxisPair{amount(padding.top), amount(padding.bottom)},
                                      AxisPair{amount(padding.left), amount(padding.right)}, AxisPair{0, 0}};
  const nd::Array<double> padded = pad_array(input.view(), pairs, pad_value);
  const nd::Shape out = nhwc_sizes(output_shape);
  // An empty window or a zero step has no maximum.
  check_window_geometry({{padded.shape()[1], padded.shape()[2]}, kernel, stride, dilation});
  check_pool_windows("MaxPool2d", padded.shape(), out, kernel, stride, dilation);
  const PoolWindow window{stride.height, stride.width, kernel.height, kernel.width, dilation.height, dilation.width};
  const nd::ArrayView<double> p = padded.view();
  const nd::Array<double> result = nd::Array<double>::from_shape_fn(
      out, [&](std::span<const std::uint64_t> index) { return max_pool2d_output_element(p, window, index); });
  return result.view().permuted_axes(label_permutation(NHWC, output_shape.axis_map())).as_standard_layout();
}

template <typename T>
T average_pool_window_mean(const nd::ArrayView<T>& padded, const HeightWidth& stride, const HeightWidth& kernel,
                           std::uint64_t n, std::uint64_t i, std::uint64_t j, std::uint64_t c) {
  const nd::Shape& shape = padded.shape();
  const Wide row0 = Wide{i} * stride.height, col0 = Wide{j} * stride.width;
  if (shape.size() != 4 || n >= shape[0] || c >= shape[3] || row0 + kernel.height > shape[1] ||
      col0 + kernel.width > shape[2])
    panic(
        fmt::format("average pool window ({}, {}, {}, {}) leaves the padded input {}", n, i, j, c, sizes_text(shape)));
  const nd::Strides& st = padded.strides();
  const T* corner = padded.data() + static_cast<std::int64_t>(n) * st[0] + static_cast<std::int64_t>(row0) * st[1] +
                    static_cast<std::int64_t>(col0) * st[2] + static_cast<std::int64_t>(c) * st[3];
  T total{};
  for (std::uint64_t r = 0; r < kernel.height; ++r) {
    const T* row = corner + static_cast<std::int64_t>(r) * st[1];
    T sum{};
    for (std::uint64_t k = 0; k < kernel.width; ++k) sum = add_in(sum, row[static_cast<std::int64_t>(k) * st[2]]);
    total = add_in(total, sum);
  }
  const auto count = static_cast<double>(kernel.height * kernel.width);
  if constexpr (std::is_same_v<T, bf16>)
    return narrow_f64_to_bf16(static_cast<double>(bf16_widen(total)) / count);
  else
    return static_cast<float>(static_cast<double>(total) / count);
}

template float average_pool_window_mean<float>(const nd::ArrayView<float>&, const HeightWidth&, const HeightWidth&,
                                               std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template bf16 average_pool_window_mean<bf16>(const nd::ArrayView<bf16>&, const HeightWidth&, const HeightWidth&,
                                             std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);

template <typename T>
Buffer average_pool2d_as_depthwise_conv(const Tensor& input, const Tensor& output, const Padding& padding,
                                        std::uint64_t sh, std::uint64_t sw, std::uint64_t dh, std::uint64_t dw,
                                        std::uint64_t kh, std::uint64_t kw) {
  if (input.element_type.is_per_channel_quantized())
    throw ExecutorError("AveragePool2d: a per-channel quantized input has no single scale to pool with");
  const Wide area = Wide{kh} * kw;
  const std::uint64_t count = area > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(area);
  const std::uint64_t v = mean_filter_weight(count);
  const double filter_scale = 1.0 / (static_cast<double>(v) * static_cast<double>(count));
  const double s_in = input.element_type.scale();
  const std::uint64_t channels = input.shape.channel();
  constexpr bool UNSIGNED = std::is_same_v<T, std::uint8_t>;
  const ElementType filter_type =
      UNSIGNED ? ElementType::new_u8(0, filter_scale) : ElementType::new_i8(-128, filter_scale);
  // The kernel sizes come from the model: bound the filter by the padded input
  // before it is allocated.
  const std::uint64_t height = input.shape.height(), width = input.shape.width();
  const Wide padded_h = Wide{height} + padding.top + padding.bottom;
  const Wide padded_w = Wide{width} + padding.left + padding.right;
  if (kh > padded_h || kw > padded_w)
    throw ExecutorError(fmt::format("AveragePool2d: kernel {}x{} is larger than the padded input", kh, kw));
  // One batch entry's worth: the convolution checks the whole input again.
  check_pool_padding(nd::Shape{1, height, width, channels}, padding, {kh, kw}, {sh, sw}, {dh, dw}, output.shape);
  const auto filter_byte = static_cast<std::uint8_t>(UNSIGNED ? v : v - 128);
  const Tensor filter =
      Tensor::with_buffer(TensorShape(labeled_shape_4d(channels, kh, kw, 1)), filter_type,
                          Buffer::from_vec(std::vector<std::uint8_t>(channels * kh * kw, filter_byte)));
  const std::uint64_t bias_dims[] = {channels};
  const Tensor bias =
      Tensor::with_buffer(TensorShape(LabeledShape::from_dims(bias_dims)), ElementType::new_i32(filter_scale * s_in),
                          Buffer::from_vec(std::vector<std::int32_t>(channels, 0)));
  return compute_depthwise_conv2d<T>(input, filter, bias, output, padding, sh, sw, dh, dw);
}

template Buffer average_pool2d_as_depthwise_conv<std::uint8_t>(const Tensor&, const Tensor&, const Padding&,
                                                               std::uint64_t, std::uint64_t, std::uint64_t,
                                                               std::uint64_t, std::uint64_t, std::uint64_t);
template Buffer average_pool2d_as_depthwise_conv<std::int8_t>(const Tensor&, const Tensor&, const Padding&,
                                                              std::uint64_t, std::uint64_t, std::uint64_t,
                                                              std::uint64_t, std::uint64_t, std::uint64_t);

}  // namespace halcyte

namespace halcyte::arms {

Buffer calculate(const OO::MaxPool2d& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  require_labels("MaxPool2d", "input", input.shape);
  require_real_values("MaxPool2d", "input", input.element_type, false);
  nd::Array<double> values = input.dequantize_to_array();
  const nd::Array<double> nhwc =
      values.view().permuted_axes(label_permutation(input.shape.axis_map(), NHWC)).as_standard_layout();
  Tensor result = tensors.try_get(op.output).clone();
  require_size_map("MaxPool2d", "output", result.shape);
  require_real_values("MaxPool2d", "output", result.element_type, true);
  double pad_value = 0.0;
  if (op.pad_value == PadValue::Min) {
    // One range to take the minimum of: a per-channel output has several.
    if (result.element_type.is_per_channel_quantized())
      throw ExecutorError("MaxPool2d: pad value Min needs a per-tensor output type");
    pad_value = result.element_type.per_tensor_min_max().first;
  }
  result.quantize_from_array(
      calculate_max_pool2d(nhwc, result.shape, op.padding, op.stride, op.dilation, op.kernel, pad_value));
  return std::move(result.buffer);
}

Buffer calculate(const OO::AveragePool2d& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  require_labels("AveragePool2d", "input", input.shape);
  require_size_map("AveragePool2d", "output", output.shape);
  using K = ElementKind;
  const K in = input.element_type.kind();
  if (in != output.element_type.kind()) panic("not implemented: AveragePool2D");
  switch (in) {
    case K::Float32: return average_pool_float<float>(input, output, op);
    case K::Bfloat16: return average_pool_float<bf16>(input, output, op);
    case K::Uint8:
      return average_pool2d_as_depthwise_conv<std::uint8_t>(input, output, op.padding, op.stride.height,
                                                            op.stride.width, op.dilation.height, op.dilation.width,
                                                            op.kernel.height, op.kernel.width);
    case K::Int8:
      return average_pool2d_as_depthwise_conv<std::int8_t>(input, output, op.padding, op.stride.height, op.stride.width,
                                                           op.dilation.height, op.dilation.width, op.kernel.height,
                                                           op.kernel.width);
    default: panic("not implemented: AveragePool2D");
  }
}

}  // namespace halcyte::arms
