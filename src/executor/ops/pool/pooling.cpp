// MaxPool2d pools dequantized values in double precision; AveragePool2d
// averages float tensors in their own arithmetic and runs 8-bit tensors as a
// depthwise convolution with a constant filter.
//
// The fast MaxPool2d pools float and bfloat16 inputs in their own type, whose
// order is exactly that of their widened doubles, and per-tensor 8-bit codes
// whose reals rise with them as codes, scanning each window where the input
// lies, a run of channels at a time, without a padded copy; only the pooled
// values are converted to the output type.

#include "executor/ops/pool/pooling.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <vector>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/element_maps.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/common/tensor_checks.hpp"
#include "executor/ops/common/window.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/conv/depthwise.hpp"
#include "executor/ops/layout/slicing.hpp"
#include "executor/ops/maps/unary_maps.hpp"
#include "executor/ops/reduce/mean.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_alu/float_conversion_loops.hpp"
#include "npu_alu/quantization.hpp"
#include "npu_ir_common/axis_label.hpp"
#include "npu_ir_common/quantization.hpp"
#include "npu_utils/pad.hpp"

namespace halcyte {

namespace {

using Wide = unsigned __int128;

// Output sizes and windows come from the model: a window past the padded
// input is an error here, before the array routines would stop on it. An
// empty kernel reaches nothing.
void check_pool_windows(const char* op, const nd::Shape& padded, const nd::Shape& out, const Window2d& window) {
  const auto check_axis = [op](const char* axis, std::uint64_t size, std::uint64_t padded_size, std::uint64_t k,
                               std::uint64_t s, std::uint64_t d) {
    if (size == 0) return;
    const Wide reach = Wide{size - 1} * s + (k == 0 ? Wide{0} : Wide{k - 1} * d + 1);
    if (reach > padded_size)
      throw ExecutorError(fmt::format("{}: {} output {} with stride {} reach past the padded input's {}", op, size,
                                      axis, s, padded_size));
  };
  check_axis("rows", out[1], padded[1], window.kernel_h, window.stride_h, window.dilation_h);
  check_axis("columns", out[2], padded[2], window.kernel_w, window.stride_w, window.dilation_w);
  if (out[0] > padded[0] || out[3] > padded[3])
    throw ExecutorError(
        fmt::format("{}: output sizes {} exceed the input's {}", op, sizes_text(out), sizes_text(padded)));
}

// The padding of an NHWC input against the output's windows and their
// reads, before the padded input is made.
void check_pool_padding(const nd::Shape& input, const Padding& padding, const Window2d& window,
                        const TensorShape& output) {
  check_padded_size(input, padding);
  check_padding_allowed_nhwc(input, padding, window, input[3], 1, labeled_height_width(output));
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
  // The float path reads dense windows: the dilation plays no part, and an
  // empty kernel gives 0 / 0.
  const Window2d window = window_2d(op.kernel, op.stride, HeightWidth::ones());
  check_pool_padding(in.shape(), op.padding, window, output.shape);
  const nd::Array<T> padded = pad_nhwc<T>(in, op.padding, T{});
  const nd::Shape out = nhwc_sizes(output.shape);
  check_pool_windows("AveragePool2d", padded.shape(), out, window);
  const nd::ArrayView<T> p = padded.view();
  nd::Array<T> result = nd::Array<T>::from_shape_fn(out, [&](std::span<const std::uint64_t> index) {
    return average_pool_window_mean<T>(p, window, index[0], index[1], index[2], index[3]);
  });
  return nhwc_result_in_order<T>(std::move(result), output.shape.axis_map());
}

// The window checks of MaxPool2d on the padded input's sizes.
void check_max_pool_windows(const nd::Shape& padded, const nd::Shape& out, const Window2d& window) {
  // An empty window or a zero step has no maximum.
  check_window_geometry({padded[1], padded[2]}, window);
  check_pool_windows("MaxPool2d", padded, out, window);
}

// What the rows of a fast max pooling share, read only: the input with its
// element steps in the order N, H, W, C, the window, and a row of pad values
// as long as the channels.
template <typename T>
struct DirectMaxPool {
  const T* input = nullptr;
  std::array<std::int64_t, 4> steps{};
  std::uint64_t height = 0, width = 0, channels = 0;
  std::uint64_t out_rows = 0, out_columns = 0;
  Padding padding;
  Window2d window;
  std::vector<T> pad_row;
  KernelIsa isa = KernelIsa::Sse2;
};

// Output row (n, i) into `target` (out_columns x channels): each window's
// elements in scan order, rows outer, a padded cell read from the pad row.
template <typename T>
void max_pool_row(const DirectMaxPool<T>& p, std::uint64_t row, T* target, std::vector<WindowSource<T>>& sources) {
  const std::uint64_t n = row / p.out_rows, i = row % p.out_rows;
  const T* batch = p.input + static_cast<std::int64_t>(n) * p.steps[0];
  const std::int64_t channel_step = p.steps[3];
  const WindowSource<T> pad{p.pad_row.data(), channel_step == 1 ? 1 : 0};
  for (std::uint64_t j = 0; j < p.out_columns; ++j, target += p.channels) {
    std::size_t s = 0;
    for (std::uint64_t a = 0; a < p.window.kernel_h; ++a) {
      // Padded coordinates: the window checks keep them inside the padded
      // input, so only the cells before the input wrap below zero.
      const std::uint64_t y = i * p.window.stride_h + a * p.window.dilation_h - p.padding.top;
      for (std::uint64_t e = 0; e < p.window.kernel_w; ++e, ++s) {
        const std::uint64_t x = j * p.window.stride_w + e * p.window.dilation_w - p.padding.left;
        sources[s] = y < p.height && x < p.width ? WindowSource<T>{batch + static_cast<std::int64_t>(y) * p.steps[1] +
                                                                       static_cast<std::int64_t>(x) * p.steps[2],
                                                                   channel_step}
                                                 : pad;
      }
    }
    window_maximum_run<T>(target, 1, sources, p.channels, p.isa);
  }
  // The plain path takes every float through a double, which quiets a
  // signalling NaN.
  if constexpr (std::is_same_v<T, float>)
    quiet_nans(target - p.out_columns * p.channels, p.out_columns * p.channels, p.isa);
}

// The window maxima of `values` (the input's logical elements, `to_nhwc`
// bringing their axes to N, H, W, C) as an NHWC array of the output's sizes
// `out`, after the window checks.
template <typename T>
nd::Array<T> direct_max_pool(const nd::ArrayView<T>& values, std::span<const std::size_t> to_nhwc, const nd::Shape& out,
                             const Padding& padding, const Window2d& window, T pad_value) {
  const nd::ArrayView<T> nhwc = values.permuted_axes(to_nhwc);
  DirectMaxPool<T> p;
  p.input = nhwc.data();
  for (std::size_t k = 0; k < 4; ++k) p.steps[k] = nhwc.strides()[k];
  p.height = nhwc.shape()[1];
  p.width = nhwc.shape()[2];
  p.channels = out[3];
  p.out_rows = out[1];
  p.out_columns = out[2];
  p.padding = padding;
  p.window = window;
  p.pad_row.assign(p.channels, pad_value);
  p.isa = kernel_isa();
  // Every element is written below.
  nd::Array<T> result =
      nd::Array<T>::from_storage(nd::Memory::allocate_for_overwrite(nd::checked_byte_len(out, sizeof(T))), out);
  T* target = result.data_mut();
  const std::uint64_t row_len = out[2] * out[3];
  try_parallel_for_chunks(out[0] * out[1], 1, [&](std::uint64_t first, std::uint64_t last) {
    std::vector<WindowSource<T>> sources(window.kernel_h * window.kernel_w);
    for (std::uint64_t row = first; row < last; ++row) max_pool_row(p, row, target + row * row_len, sources);
  });
  return result;
}

}  // namespace

nd::Array<double> calculate_max_pool2d(nd::Array<double> input, const TensorShape& output_shape, const Padding& padding,
                                       const Window2d& window, double pad_value) {
  if (input.ndim() == 4) check_pool_padding(input.shape(), padding, window, output_shape);
  const auto amount = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  const std::array<AxisPair, 4> pairs{AxisPair{0, 0}, AxisPair{amount(padding.top), amount(padding.bottom)},
                                      AxisPair{amount(padding.left), amount(padding.right)}, AxisPair{0, 0}};
  const nd::Array<double> padded = pad_array(input.view(), pairs, pad_value);
  const nd::Shape out = nhwc_sizes(output_shape);
  check_max_pool_windows(padded.shape(), out, window);
  const nd::ArrayView<double> p = padded.view();
  const nd::Array<double> result = nd::Array<double>::from_shape_fn(
      out, [&](std::span<const std::uint64_t> index) { return max_pool2d_output_element(p, window, index); });
  return result.view().permuted_axes(label_permutation(NHWC, output_shape.axis_map())).as_standard_layout();
}

template <typename T>
T average_pool_window_mean(const nd::ArrayView<T>& padded, const Window2d& window, std::uint64_t n, std::uint64_t i,
                           std::uint64_t j, std::uint64_t c) {
  const nd::Shape& shape = padded.shape();
  const Wide row0 = Wide{i} * window.stride_h, col0 = Wide{j} * window.stride_w;
  if (shape.size() != 4 || n >= shape[0] || c >= shape[3] || row0 + window.kernel_h > shape[1] ||
      col0 + window.kernel_w > shape[2])
    panic(
        fmt::format("average pool window ({}, {}, {}, {}) leaves the padded input {}", n, i, j, c, sizes_text(shape)));
  const nd::Strides& st = padded.strides();
  const T* corner = padded.data() + static_cast<std::int64_t>(n) * st[0] + static_cast<std::int64_t>(row0) * st[1] +
                    static_cast<std::int64_t>(col0) * st[2] + static_cast<std::int64_t>(c) * st[3];
  T total{};
  for (std::uint64_t r = 0; r < window.kernel_h; ++r) {
    const T* row = corner + static_cast<std::int64_t>(r) * st[1];
    T sum{};
    for (std::uint64_t k = 0; k < window.kernel_w; ++k) sum = add_in(sum, row[static_cast<std::int64_t>(k) * st[2]]);
    total = add_in(total, sum);
  }
  const auto count = static_cast<double>(window.kernel_h * window.kernel_w);
  if constexpr (std::is_same_v<T, bf16>)
    return narrow_f64_to_bf16(static_cast<double>(bf16_widen(total)) / count);
  else
    return static_cast<float>(static_cast<double>(total) / count);
}

template float average_pool_window_mean<float>(const nd::ArrayView<float>&, const Window2d&, std::uint64_t,
                                               std::uint64_t, std::uint64_t, std::uint64_t);
template bf16 average_pool_window_mean<bf16>(const nd::ArrayView<bf16>&, const Window2d&, std::uint64_t, std::uint64_t,
                                             std::uint64_t, std::uint64_t);

template <typename T>
Buffer average_pool2d_as_depthwise_conv(const Tensor& input, const Tensor& output, const Padding& padding,
                                        const Window2d& window) {
  const std::uint64_t kh = window.kernel_h, kw = window.kernel_w;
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
  check_pool_padding(nd::Shape{1, height, width, channels}, padding, window, output.shape);
  const auto filter_byte = static_cast<std::uint8_t>(UNSIGNED ? v : v - 128);
  const Tensor filter =
      Tensor::with_buffer(TensorShape(labeled_shape_4d(channels, kh, kw, 1)), filter_type,
                          Buffer::from_vec(std::vector<std::uint8_t>(channels * kh * kw, filter_byte)));
  const std::uint64_t bias_dims[] = {channels};
  const Tensor bias =
      Tensor::with_buffer(TensorShape(LabeledShape::from_dims(bias_dims)), ElementType::new_i32(filter_scale * s_in),
                          Buffer::from_vec(std::vector<std::int32_t>(channels, 0)));
  return compute_depthwise_conv2d<T>(input, filter, bias, output, padding, window);
}

template Buffer average_pool2d_as_depthwise_conv<std::uint8_t>(const Tensor&, const Tensor&, const Padding&,
                                                               const Window2d&);
template Buffer average_pool2d_as_depthwise_conv<std::int8_t>(const Tensor&, const Tensor&, const Padding&,
                                                              const Window2d&);

}  // namespace halcyte

namespace halcyte::arms {

namespace {

// The pad value as T where T holds it exactly; none otherwise.
template <typename T>
std::optional<T> exactly_as(double value) {
  const auto f = static_cast<float>(value);
  if (static_cast<double>(f) != value) return std::nullopt;
  if constexpr (std::is_same_v<T, bf16>) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    if ((bits & 0xffffU) != 0) return std::nullopt;
    return bf16{static_cast<std::uint16_t>(bits >> 16)};
  } else {
    return f;
  }
}

double pooled_real(float v) { return v; }
double pooled_real(bf16 v) { return v.widen_to_f64(); }

// f of every element of a row-major array, in a row-major array.
template <typename U, typename T, typename F>
nd::Array<U> mapped_elements(const nd::Array<T>& a, F f) {
  nd::Array<U> out = nd::Array<U>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(a.shape(), sizeof(U))), a.shape());
  const T* from = a.data();
  U* to = out.data_mut();
  for (std::uint64_t i = 0; i < a.len(); ++i) to[i] = f(from[i]);
  return out;
}

// NHWC reals stored as the plain path stores its result: in the output's
// label order, through quantize_from_array on a copy of the declared output.
Buffer store_reals(const nd::Array<double>& values, const Tensor& declared) {
  Tensor result = declared.clone();
  result.quantize_from_array(
      values.view().permuted_axes(label_permutation(NHWC, result.shape.axis_map())).as_standard_layout());
  return std::move(result.buffer);
}

// The pooled values stored as the plain path stores the doubles they widen
// to: a labeled float output takes them in its label order, any other output
// through quantize_from_array on a copy of the declared output.
template <typename T>
Buffer store_pooled(nd::Array<T> pooled, const Tensor& declared) {
  const ElementKind out = declared.element_type.kind();
  if (declared.shape.get_if<LabeledShape>() != nullptr &&
      (out == ElementKind::Float32 || out == ElementKind::Bfloat16)) {
    const AxisMap order = declared.shape.axis_map();
    if (out == ElementKind::Float32) {
      if constexpr (std::is_same_v<T, float>)
        return nhwc_result_in_order<float>(std::move(pooled), order);
      else {
        nd::Array<float> widened = mapped_elements<float>(pooled, [](const bf16& v) { return v.widen_to_f32(); });
        quiet_nans(widened.data_mut(), widened.len(), kernel_isa());
        return nhwc_result_in_order<float>(std::move(widened), order);
      }
    }
    return nhwc_result_in_order<bf16>(
        mapped_elements<bf16>(pooled,
                              [](const T& v) { return f32_to_bf16_saturating(static_cast<float>(pooled_real(v))); }),
        order);
  }
  return store_reals(mapped_elements<double>(pooled, [](const T& v) { return pooled_real(v); }), declared);
}

// The output's NHWC sizes after the plain path's checks of the input's
// sizes `in` (NHWC); none where the plain path is left to run (an empty
// input axis, whose padding has errors of its own, or an empty output).
std::optional<nd::Shape> checked_max_pool_sizes(const nd::Shape& in, const Tensor& result, const Padding& pad_by,
                                                const Window2d& window) {
  const nd::Shape out = nhwc_sizes(result.shape);
  if (nd::checked_len(in) == 0 || nd::checked_len(out) == 0) return std::nullopt;
  check_pool_padding(in, pad_by, window, result.shape);
  const nd::Shape padded{in[0], in[1] + pad_by.top + pad_by.bottom, in[2] + pad_by.left + pad_by.right, in[3]};
  check_max_pool_windows(padded, out, window);
  return out;
}

template <typename T>
nd::Shape nhwc_input_sizes(const nd::ArrayView<T>& values, std::span<const std::size_t> to_nhwc) {
  nd::Shape in(4, 0);
  for (std::size_t k = 0; k < 4; ++k) in[k] = values.shape()[to_nhwc[k]];
  return in;
}

// MaxPool2d on the input's own T where T holds the pad value, after the
// plain path's checks; none where the plain path is left to run (another
// pad value, or as checked_max_pool_sizes).
template <typename T>
std::optional<Buffer> max_pool2d_in_type(const Tensor& input, std::span<const std::size_t> to_nhwc,
                                         const Tensor& result, const Padding& padding, const Window2d& window,
                                         double pad_value) {
  const std::optional<T> pad = exactly_as<T>(pad_value);
  if (!pad) return std::nullopt;
  const nd::ArrayView<T> values = input.array_view<T>();
  const std::optional<nd::Shape> out =
      checked_max_pool_sizes(nhwc_input_sizes(values, to_nhwc), result, padding, window);
  if (!out) return std::nullopt;
  return store_pooled(direct_max_pool<T>(values, to_nhwc, *out, padding, window, *pad), result);
}

// The zero point and scale of an 8-bit input whose reals rise with its
// codes, with no overflow in the dequantization; none for other types.
template <typename Q>
std::optional<std::pair<std::int32_t, double>> rising_codes(const ElementType& type) {
  if (!type.is_per_tensor_quantized() || type.quantization_info()->num_parameters() != 1) return std::nullopt;
  const QuantizationParameter& q = type.quantization_info()->quantization_parameters[0];
  const std::int32_t zero_point = q.zero_point_over(QuantizedRange<Q>::MIN, QuantizedRange<Q>::MAX);
  const double scale = q.scale_over(QuantizedRange<Q>::MIN, QuantizedRange<Q>::MAX);
  if (!(scale > 0.0 && is_valid_scale(scale)) || zero_point < -(1 << 29) || zero_point > (1 << 29)) return std::nullopt;
  return std::pair{zero_point, scale};
}

// The real windows along one axis of `size` input cells: for each output
// position, how many of its `kernel` cells lie in the input.
std::vector<std::uint64_t> cells_inside(std::uint64_t outputs, std::uint64_t size, std::uint64_t kernel,
                                        std::uint64_t stride, std::uint64_t dilation, std::uint64_t before) {
  std::vector<std::uint64_t> inside(outputs, 0);
  for (std::uint64_t i = 0; i < outputs; ++i)
    for (std::uint64_t a = 0; a < kernel; ++a) inside[i] += i * stride + a * dilation - before < size ? 1 : 0;
  return inside;
}

// MaxPool2d of per-tensor 8-bit codes whose reals rise with them: the
// largest code of each window's input cells, dequantized, is the largest of
// their reals, and the pad value takes over where the window reaches the
// padding and is greater, or where the window holds nothing else. Equal
// reals are equal doubles here (no code gives -0, and a pad of -0 or NaN
// is left to the plain path), so which of them the scan keeps does not
// matter. Only the pooled values become reals.
template <typename Q>
std::optional<Buffer> max_pool2d_codes(const Tensor& input, std::span<const std::size_t> to_nhwc, const Tensor& result,
                                       const Padding& padding, const Window2d& window, double pad_value) {
  const std::optional<std::pair<std::int32_t, double>> codes = rising_codes<Q>(input.element_type);
  if (!codes || pad_value != pad_value || (pad_value == 0.0 && std::signbit(pad_value))) return std::nullopt;
  const nd::ArrayView<Q> values = input.array_view<Q>();
  const nd::Shape in = nhwc_input_sizes(values, to_nhwc);
  const std::optional<nd::Shape> out = checked_max_pool_sizes(in, result, padding, window);
  if (!out) return std::nullopt;
  // The least code stands in for the padding: it never exceeds a real cell.
  const nd::Array<Q> pooled =
      direct_max_pool<Q>(values, to_nhwc, *out, padding, window, static_cast<Q>(QuantizedRange<Q>::MIN));
  const std::vector<std::uint64_t> rows =
      cells_inside((*out)[1], in[1], window.kernel_h, window.stride_h, window.dilation_h, padding.top);
  const std::vector<std::uint64_t> columns =
      cells_inside((*out)[2], in[2], window.kernel_w, window.stride_w, window.dilation_w, padding.left);
  nd::Array<double> reals = nd::Array<double>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(*out, sizeof(double))), *out);
  const Q* from = pooled.data();
  double* to = reals.data_mut();
  const auto [zero_point, scale] = *codes;
  const std::uint64_t channels = (*out)[3];
  for (std::uint64_t n = 0; n < (*out)[0]; ++n)
    for (std::uint64_t i = 0; i < (*out)[1]; ++i)
      for (std::uint64_t j = 0; j < (*out)[2]; ++j) {
        const bool real = rows[i] > 0 && columns[j] > 0;
        const bool padded = rows[i] < window.kernel_h || columns[j] < window.kernel_w;
        for (std::uint64_t c = 0; c < channels; ++c, ++from, ++to) {
          const double v = real ? dequantize<Q>(*from, zero_point, scale) : pad_value;
          *to = padded && pad_value > v ? pad_value : v;
        }
      }
  return store_reals(reals, result);
}

}  // namespace

Buffer Arm<OO::MaxPool2d>::calculate(const OO::MaxPool2d& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  require_labels("MaxPool2d", "input", input.shape);
  require_real_values("MaxPool2d", "input", input.element_type, false);
  const auto plain_input = [&input] {
    nd::Array<double> values = input.dequantize_to_array();
    return values.view().permuted_axes(label_permutation(input.shape.axis_map(), NHWC)).as_standard_layout();
  };
  // A float or bfloat16 input converts without an error, so the fast path
  // may look at the output first.
  const ElementKind kind = input.element_type.kind();
  const bool fast = kernel_path() == KernelPath::Fast;
  // So does a per-tensor 8-bit input whose reals rise with its codes.
  const bool in_type = fast && (kind == ElementKind::Float32 || kind == ElementKind::Bfloat16 ||
                                (kind == ElementKind::Int8 && rising_codes<std::int8_t>(input.element_type)) ||
                                (kind == ElementKind::Uint8 && rising_codes<std::uint8_t>(input.element_type)));
  std::optional<nd::Array<double>> nhwc;
  std::vector<std::size_t> to_nhwc;
  if (in_type)
    to_nhwc = label_permutation(input.shape.axis_map(), NHWC);
  else
    nhwc = plain_input();
  // The fast path copies the declared output only where it stores through
  // quantize_from_array.
  const Tensor& declared = tensors.try_get(op.output);
  require_size_map("MaxPool2d", "output", declared.shape);
  require_real_values("MaxPool2d", "output", declared.element_type, true);
  double pad_value = 0.0;
  if (op.pad_value == PadValue::Min) {
    // One range to take the minimum of: a per-channel output has several.
    if (declared.element_type.is_per_channel_quantized())
      throw ExecutorError("MaxPool2d: pad value Min needs a per-tensor output type");
    pad_value = declared.element_type.per_tensor_min_max().first;
  }
  const Window2d window = window_2d(op.kernel, op.stride, op.dilation);
  if (in_type) {
    std::optional<Buffer> pooled;
    const auto in_type_of = [&]<typename T>(T) {
      return max_pool2d_in_type<T>(input, to_nhwc, declared, op.padding, window, pad_value);
    };
    const auto codes_of = [&]<typename Q>(Q) {
      return max_pool2d_codes<Q>(input, to_nhwc, declared, op.padding, window, pad_value);
    };
    switch (kind) {
      case ElementKind::Float32: pooled = in_type_of(float{}); break;
      case ElementKind::Bfloat16: pooled = in_type_of(bf16{}); break;
      case ElementKind::Int8: pooled = codes_of(std::int8_t{}); break;
      default: pooled = codes_of(std::uint8_t{});
    }
    if (pooled) return std::move(*pooled);
    nhwc = plain_input();
  }
  Tensor result = declared.clone();
  result.quantize_from_array(calculate_max_pool2d(std::move(*nhwc), result.shape, op.padding, window, pad_value));
  return std::move(result.buffer);
}

Buffer Arm<OO::AveragePool2d>::calculate(const OO::AveragePool2d& op, const TensorLookup& tensors) {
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
      return average_pool2d_as_depthwise_conv<std::uint8_t>(input, output, op.padding,
                                                            window_2d(op.kernel, op.stride, op.dilation));
    case K::Int8:
      return average_pool2d_as_depthwise_conv<std::int8_t>(input, output, op.padding,
                                                           window_2d(op.kernel, op.stride, op.dilation));
    default: panic("not implemented: AveragePool2D");
  }
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// Every window position reads its kernel's taps in each channel; the
// padded input and the result (sums in double precision).
template <typename Op>
WindowOperation pooling_window(const Op& op, const Tensor& input) {
  return {window_2d(op.kernel, op.stride, op.dilation), op.padding, 1, labelled_size(input, AxisLabel::C).value_or(1),
          sizeof(double)};
}

template <typename Op>
OperatorPlan pooling_plan(const Op& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  if (input == nullptr) return {};
  return window_plan_2d(*input, pooling_window(op, *input));
}

// Its outputs times its window inside the input.
template <typename Op>
CalledFor pooling_calls_for(const Op& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  if (input == nullptr) return {};
  return window_geometry_2d(*input, pooling_window(op, *input));
}

}  // namespace

OperatorPlan Arm<OO::MaxPool2d>::plan(const OO::MaxPool2d& op, const TensorLookup& tensors) {
  return pooling_plan(op, tensors);
}
// In 8 bits the window is a depthwise convolution by a filter of its own
// (average_pool2d_as_depthwise_conv): that filter and its bias, and what
// the convolution holds; no sums in double precision.
OperatorPlan Arm<OO::AveragePool2d>::plan(const OO::AveragePool2d& op, const TensorLookup& tensors) {
  const OperatorPlan window = pooling_plan(op, tensors);
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr) return window;
  const std::uint64_t channels = labelled_size(*input, AxisLabel::C).value_or(1);
  const std::optional<std::uint64_t> held =
      quantized_depthwise_held(*input, *output, nd::Shape{op.kernel.height, op.kernel.width, channels}, op.padding,
                               conv_window(op.stride, op.dilation));
  if (!held) return window;
  return {window.work, add_amounts({multiply_amounts({channels, op.kernel.height, op.kernel.width}),
                                    multiply_amounts({channels, sizeof(std::int32_t)}), *held})};
}
CalledFor Arm<OO::MaxPool2d>::calls_for(const OO::MaxPool2d& op, const TensorLookup& tensors) {
  return pooling_calls_for(op, tensors);
}
CalledFor Arm<OO::AveragePool2d>::calls_for(const OO::AveragePool2d& op, const TensorLookup& tensors) {
  return pooling_calls_for(op, tensors);
}

}  // namespace halcyte::arms
