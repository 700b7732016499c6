// The operators on lowered activations that run band by band: every band is
// pooled or convolved on its own (no rows borrowed from its neighbours, no
// vertical padding), after horizontal padding with the operator's pad value.
// The filter and bias of the convolutions are unlowered once per operator.

#include <fmt/format.h>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/band/band_arms.hpp"
#include "executor/ops/band/band_assembly.hpp"
#include "executor/ops/common/window.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/layout/slicing.hpp"

namespace halcyte {

namespace {

using L = AxisLabel;

// The operator's window, its kernel that of the filter before it was lowered.
template <typename Op>
Window2d band_window(const Op& op) {
  const AxisSizeMap& filter = op.original_filter_shape.axis_size_map;
  return window_2d({filter.height(), filter.width()}, op.stride, op.dilation);
}

// The steps a band's kernel takes: a lowered filter spreads its columns
// `width_dilation` apart.
ConvWindow lowered_steps(const Window2d& window, std::uint64_t width_dilation) {
  ConvWindow steps = window;
  steps.dilation_w *= width_dilation;
  return steps;
}

// The input's zero point as the pad value; a model may give a type without
// one, or with several.
template <typename T>
T zero_point_pad(const ElementType& type) {
  if (!type.is_per_tensor_quantized())
    throw ExecutorError(fmt::format("the input type {} has no single zero point to pad with", debug(type)));
  return zero_point_as<T>(type.zero_point());
}

// The output geometry of the convolution: a Go axis is folded into Co.
LoweredActivationShape folded_output(const LoweredActivationShape& out) {
  if (!out.axis_size(L::Go)) return out;
  const std::uint64_t outer = out.last_partition_size() * out.group_partitions();
  const std::uint64_t ho = out.second_axis_size();
  if (out.is_last_label(L::C))
    return LoweredActivationShape::new_hwc(out.batch(), ho, outer, out.height(), out.width(), out.plain_channel());
  return LoweredActivationShape::new_hcw(out.batch(), ho, outer, out.height(), out.plain_channel(), out.width());
}

// The per-channel lists of a quantized filter, lengthened to `channels` by
// copies of their first entry.
template <typename V>
std::vector<V> extended(std::vector<V> values, std::uint64_t channels) {
  if (values.size() > 1 && values.size() < channels) values.resize(channels, values.front());
  return values;
}

ConvRequantParams band_requant_params(const Tensor& input, const Tensor& filter, const Tensor& output) {
  if (!input.element_type.is_per_tensor_quantized() || !output.element_type.is_per_tensor_quantized())
    throw ExecutorError("a quantized low-level convolution needs per-tensor input and output types");
  const auto [zp_in, s_in] = input.element_type.zero_point_and_scale();
  const auto [zp_out, s_out] = output.element_type.zero_point_and_scale();
  const std::uint64_t channels = filter.shape.batch();
  const std::vector<double> scales = extended(filter.element_type.scales(), channels);
  for (const double s : scales)
    if (!(s * s_in >= 0.0))
      throw ExecutorError(fmt::format("the filter scale {} and input scale {} give a negative factor", s, s_in));
  return ConvRequantParams::create(scales, zp_in, extended(filter.element_type.zero_points(), channels), zp_out, s_in,
                                   s_out);
}

template <typename B>
nd::ArrayView<B> one_axis_bias(const Tensor& bias) {
  const nd::ArrayView<B> view = bias.aligned_array_view<B>();
  if (view.ndim() != 1)
    throw ExecutorError(fmt::format("the plain bias {} should have one axis", sizes_text(view.shape())));
  return view;
}

template <typename T>
nd::ArrayView<T> four_axis_filter(const Tensor& filter) {
  const nd::ArrayView<T> view = filter.aligned_array_view<T>();
  if (view.ndim() != 4)
    throw ExecutorError(fmt::format("the plain filter {} should have four axes", sizes_text(view.shape())));
  return view;
}

// The band frame over a convolution's band operation, padded with +0.0 or,
// quantized, with the input's zero point.
template <typename T, typename Operation>
Buffer run_band_convolution(const Tensor& input, const Tensor& output, std::uint64_t left, std::uint64_t right,
                            const LoweredActivationShape& geometry, const Operation& operation) {
  T pad{};
  if constexpr (!FLOAT_ELEMENT<T>) pad = zero_point_pad<T>(input.element_type);
  return apply_band_operation(pad, input, left, right, output.element_type, geometry, operation).buffer;
}

}  // namespace

template <typename T>
Buffer calculate_low_level_max_pool2d(const T& pad_value, const Tensor& input, const Tensor& output, std::uint64_t left,
                                      std::uint64_t right, const Window2d& window) {
  const LoweredActivationShape& out = output.shape.as_lowered_activation();
  if (std::optional<Buffer> direct = pool_bands_directly(pad_value, input, output, left, right, window))
    return std::move(*direct);
  const MaxPoolWindow operation{window};
  return apply_band_operation(pad_value, input, left, right, output.element_type, out, operation).buffer;
}

// The paths differ in the band operation, the pad value and the group count
// handed to the arithmetic.
template <typename T>
Buffer band_conv2d(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                   std::uint64_t left, std::uint64_t right, const Window2d& window) {
  const LoweredActivationShape& in = input.shape.as_lowered_activation();
  const LoweredActivationShape& out = output.shape.as_lowered_activation();
  Tensor plain_filter = filter.clone();
  const LoweredFilterShape& lowered = plain_filter.shape.as_lowered_filter();
  const std::uint64_t width_dilation = lowered.width_dilation;
  const std::uint64_t p = lowered.group_partitions(), j = lowered.group_join_partitions(),
                      f = lowered.group_fork_partitions();
  const std::uint64_t out_ch = out.channels();
  plain_filter.unlower_filter(labeled_shape_4d(out_ch * f * p, window.kernel_h, window.kernel_w, in.channels() * j),
                              true);
  Tensor plain_bias = bias.clone();
  plain_bias.unlower_bias(f * p, out_ch);
  const ConvWindow steps = lowered_steps(window, width_dilation);
  const nd::ArrayView<T> plain = four_axis_filter<T>(plain_filter);
  if constexpr (FLOAT_ELEMENT<T>)
    return run_band_convolution<T>(input, output, left, right, folded_output(out),
                                   FloatConvWindow<T>{plain, one_axis_bias<T>(plain_bias), steps});
  else
    return run_band_convolution<T>(input, output, left, right, folded_output(out),
                                   QuantizedConvWindow<T>{band_requant_params(input, plain_filter, output), plain,
                                                          one_axis_bias<std::int32_t>(plain_bias), steps, p});
}

template <typename T>
Buffer band_depthwise_conv2d(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                             std::uint64_t left, std::uint64_t right, const Window2d& window) {
  const LoweredActivationShape& in = input.shape.as_lowered_activation();
  const LoweredActivationShape& out = output.shape.as_lowered_activation();
  Tensor plain_filter = filter.clone();
  const std::uint64_t width_dilation = plain_filter.shape.as_lowered_filter().width_dilation;
  const std::uint64_t ch = in.channels();
  plain_filter.unlower_filter(labeled_shape_4d(ch, window.kernel_h, window.kernel_w, 1), false);
  // (N, H, W, C) at C = 0, as (H, W, N): the kernel of channel c at [i, j, c].
  const nd::ArrayView<T> kernels = four_axis_filter<T>(plain_filter).index_axis(3, 0).permuted_axes({1, 2, 0});
  Tensor plain_bias = bias.clone();
  plain_bias.unlower_bias(1, out.channels());
  const ConvWindow steps = lowered_steps(window, width_dilation);
  using B = std::conditional_t<FLOAT_ELEMENT<T>, T, std::int32_t>;
  const nd::ArrayView<B> b = one_axis_bias<B>(plain_bias);
  // Band channel c reads bias entry c: refuse a band wider than the bias.
  if (b.len() < ch) throw ExecutorError(fmt::format("the plain bias has {} entries for {} channels", b.len(), ch));
  if constexpr (FLOAT_ELEMENT<T>)
    return run_band_convolution<T>(input, output, left, right, out, FloatDepthwiseWindow<T>{kernels, b, steps});
  else
    return run_band_convolution<T>(
        input, output, left, right, out,
        QuantizedDepthwiseWindow<T>{band_requant_params(input, plain_filter, output), kernels, b, steps});
}

#define HALCYTE_BAND_POOL(T)                                                                                           \
  template Buffer calculate_low_level_max_pool2d(const T&, const Tensor&, const Tensor&, std::uint64_t, std::uint64_t, \
                                                 const Window2d&);
HALCYTE_BAND_POOL(float)
HALCYTE_BAND_POOL(bf16)
HALCYTE_BAND_POOL(std::uint8_t)
HALCYTE_BAND_POOL(std::int8_t)
#undef HALCYTE_BAND_POOL

#define HALCYTE_BAND_CONV(NAME, T)                                                                                  \
  template Buffer NAME<T>(const Tensor&, const Tensor&, const Tensor&, const Tensor&, std::uint64_t, std::uint64_t, \
                          const Window2d&);
HALCYTE_BAND_CONV(band_conv2d, float)
HALCYTE_BAND_CONV(band_conv2d, bf16)
HALCYTE_BAND_CONV(band_conv2d, std::uint8_t)
HALCYTE_BAND_CONV(band_conv2d, std::int8_t)
HALCYTE_BAND_CONV(band_depthwise_conv2d, float)
HALCYTE_BAND_CONV(band_depthwise_conv2d, bf16)
HALCYTE_BAND_CONV(band_depthwise_conv2d, std::uint8_t)
HALCYTE_BAND_CONV(band_depthwise_conv2d, std::int8_t)
#undef HALCYTE_BAND_CONV

}  // namespace halcyte

namespace halcyte::arms {

namespace {

using K = ElementKind;

// Both convolution arms: the four tensors, then the routine of the element
// types' row.
template <bool DEPTHWISE, typename Op>
Buffer band_convolution_arm(const char* kind, const Op& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& filter = tensors.try_get(op.filter);
  const Tensor& bias = tensors.try_get(op.bias);
  const Tensor& output = tensors.try_get(op.output);
  const auto run = [&]<typename T>(T) {
    const auto routine = [] {
      if constexpr (DEPTHWISE && FLOAT_ELEMENT<T>)
        return calculate_low_level_depthwise_conv2d<T>;
      else if constexpr (DEPTHWISE)
        return compute_low_level_depthwise_conv2d<T>;
      else if constexpr (FLOAT_ELEMENT<T>)
        return calculate_low_level_conv2d<T>;
      else
        return compute_low_level_conv2d<T>;
    }();
    return routine(input, filter, bias, output, op.horizontal_padding.first, op.horizontal_padding.second,
                   band_window(op));
  };
  return by_conv_types(input, filter, bias, output, run,
                       [kind]() -> Buffer { panic(std::string("not implemented: ") + kind); });
}

}  // namespace

Buffer Arm<OO::LowLevelMaxPool2d>::calculate(const OO::LowLevelMaxPool2d& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  const Window2d window = band_window(op);
  const std::uint64_t left = op.horizontal_padding.first, right = op.horizontal_padding.second;
  const K in = input.element_type.kind();
  if (in != output.element_type.kind()) panic("not implemented: LowLevelMaxPool2d");
  switch (in) {
    case K::Float32: return calculate_low_level_max_pool2d(0.0f, input, output, left, right, window);
    case K::Bfloat16: return calculate_low_level_max_pool2d(bf16{}, input, output, left, right, window);
    case K::Uint8:
      return calculate_low_level_max_pool2d(zero_point_pad<std::uint8_t>(input.element_type), input, output, left,
                                            right, window);
    case K::Int8:
      return calculate_low_level_max_pool2d(zero_point_pad<std::int8_t>(input.element_type), input, output, left, right,
                                            window);
    default: panic("not implemented: LowLevelMaxPool2d");
  }
}

Buffer Arm<OO::LowLevelConv2d>::calculate(const OO::LowLevelConv2d& op, const TensorLookup& tensors) {
  return band_convolution_arm<false>("LowLevelConv2d", op, tensors);
}

Buffer Arm<OO::LowLevelDepthwiseConv2d>::calculate(const OO::LowLevelDepthwiseConv2d& op, const TensorLookup& tensors) {
  return band_convolution_arm<true>("LowLevelDepthwiseConv2d", op, tensors);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// A size the shape or the record gives, 0 where it gives none (the arm's
// own error comes with the call).
template <typename F>
std::uint64_t band_size_or_zero(F&& size_of) {
  try {
    return size_of();
  } catch (const Error&) {
    return 0;
  } catch (const Panic&) {
    return 0;
  }
}

// What every band of a band operation does, as the window machinery runs
// it: each of the N x S bands (S the input's second axis) padded to its own
// image of H rows and the padded width with the channels of its partitions,
// `out_channels` values (0: one per image channel) of `channel_taps`
// operations at each tap of the window at each of its positions; every
// position's result is computed, the output keeping its own columns.
struct BandSteps {
  std::uint64_t bands, height, width, channels, padded, rows, columns, kept, values;
};

std::optional<BandSteps> band_steps(const Tensor& input, const Tensor* output, std::uint64_t left, std::uint64_t right,
                                    const Window2d& w, std::uint64_t out_channels) {
  const auto* in = input.shape.get_if<LoweredActivationShape>();
  if (in == nullptr) return std::nullopt;
  BandSteps b{};
  b.bands = band_size_or_zero([&] { return multiply_amounts({in->batch(), in->second_axis_size()}); });
  b.height = band_size_or_zero([&] { return in->height(); });
  b.width = band_size_or_zero([&] { return in->width(); });
  b.channels = band_size_or_zero([&] {
    return multiply_amounts({in->group_partitions(), in->last_partition_size(), in->last_axis_size()});
  });
  b.padded = add_amounts({b.width, left, right});
  b.rows = window_steps(b.height, w.kernel_h, w.stride_h, w.dilation_h);
  b.columns = window_steps(b.padded, w.kernel_w, w.stride_w, w.dilation_w);
  const auto* out = output != nullptr ? output->shape.get_if<LoweredActivationShape>() : nullptr;
  b.kept = out != nullptr ? std::min(b.columns, band_size_or_zero([&] { return out->width(); })) : b.columns;
  b.values = out_channels != 0 ? out_channels : b.channels;
  return b;
}

// Scratch: the padded images, the contiguous copies of the input, and the
// results as computed, joined, stacked and lowered, at four bytes an
// element.
OperatorPlan band_plan(const Tensor& input, const Tensor* output, std::uint64_t left, std::uint64_t right,
                       const Window2d& w, std::uint64_t out_channels, std::uint64_t channel_taps) {
  const std::optional<BandSteps> b = band_steps(input, output, left, right, w, out_channels);
  if (!b) return {};
  const std::uint64_t results = multiply_amounts({b->bands, b->rows, b->columns, b->values});
  const std::uint64_t images = multiply_amounts({b->bands, b->height, b->padded, b->channels});
  return {add_amounts({multiply_amounts({results, w.kernel_h, w.kernel_w, channel_taps}), images}),
          add_amounts({multiply_amounts({images, bytes_per_element(input)}), multiply_amounts({2, stored_size(input)}),
                       multiply_amounts({4, results, 4})})};
}

// The taps that land in the band, over the kept columns.
CalledFor band_calls_for(const Tensor& input, const Tensor* output, std::uint64_t left, std::uint64_t right,
                         const Window2d& w, std::uint64_t out_channels, std::uint64_t channel_taps) {
  const std::optional<BandSteps> b = band_steps(input, output, left, right, w, out_channels);
  if (!b) return {};
  return WindowGeometry{multiply_amounts({b->bands, b->values, channel_taps}),
                        {{b->height, b->rows, w.kernel_h, w.stride_h, w.dilation_h, 0},
                         {b->width, b->kept, w.kernel_w, w.stride_w, w.dilation_w, left}}};
}

// The window of the operator's original filter; none where it has no H or W.
template <typename Op>
std::optional<Window2d> planned_window(const Op& op) {
  try {
    return band_window(op);
  } catch (const Error&) {
    return std::nullopt;
  } catch (const Panic&) {
    return std::nullopt;
  }
}

// The convolutions' filter and bias, cloned and unlowered.
OperatorPlan with_unlowered(OperatorPlan plan, const Tensor* filter, const Tensor* bias, std::uint64_t filter_elements,
                            std::uint64_t element_bytes) {
  const std::uint64_t copies = add_amounts({filter != nullptr ? stored_size(*filter) : 0,
                                            bias != nullptr ? multiply_amounts({2, stored_size(*bias)}) : 0,
                                            multiply_amounts({filter_elements, element_bytes})});
  plan.work = add_amounts({plan.work, filter_elements});
  plan.scratch = add_amounts({plan.scratch, copies});
  return plan;
}

}  // namespace

namespace {

// What a band kind's call runs through the window machinery: its input and
// output, the window it steps, and the values and operations at each tap.
struct BandCall {
  const Tensor* input = nullptr;
  const Tensor* output = nullptr;
  std::uint64_t left = 0, right = 0;
  Window2d steps;
  std::uint64_t out_channels = 0, channel_taps = 1;
  // The unlowered filter's elements; none for a pooling.
  std::uint64_t filter_elements = 0;
};

std::optional<BandCall> band_call(const OO::LowLevelMaxPool2d& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const std::optional<Window2d> window = planned_window(op);
  if (input == nullptr || !window) return std::nullopt;
  return BandCall{
      input, find_tensor(tensors, op.output), op.horizontal_padding.first, op.horizontal_padding.second, *window, 0, 1,
      0};
}

std::optional<BandCall> band_call(const OO::LowLevelConv2d& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* filter = find_tensor(tensors, op.filter);
  const Tensor* output = find_tensor(tensors, op.output);
  const std::optional<Window2d> window = planned_window(op);
  if (input == nullptr || filter == nullptr || output == nullptr || !window) return std::nullopt;
  const auto* lowered = filter->shape.get_if<LoweredFilterShape>();
  const auto* in = input->shape.get_if<LoweredActivationShape>();
  const auto* out = output->shape.get_if<LoweredActivationShape>();
  if (lowered == nullptr || in == nullptr || out == nullptr) return std::nullopt;
  // The unlowered filter [O, KH, KW, Cf]: O the output's channels of each
  // forked and grouped partition, Cf the input's of each joined one.
  const std::uint64_t o = band_size_or_zero([&] {
    return multiply_amounts({out->channels(), lowered->group_fork_partitions(), lowered->group_partitions()});
  });
  const std::uint64_t cf = band_size_or_zero([&] {
    return multiply_amounts({in->channels(), lowered->group_join_partitions()});
  });
  Window2d steps = *window;
  steps.dilation_w = multiply_amounts({steps.dilation_w, lowered->width_dilation});
  return BandCall{input,
                  output,
                  op.horizontal_padding.first,
                  op.horizontal_padding.second,
                  steps,
                  o,
                  cf,
                  multiply_amounts({o, window->kernel_h, window->kernel_w, cf})};
}

std::optional<BandCall> band_call(const OO::LowLevelDepthwiseConv2d& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* filter = find_tensor(tensors, op.filter);
  const std::optional<Window2d> window = planned_window(op);
  if (input == nullptr || filter == nullptr || !window) return std::nullopt;
  const auto* lowered = filter->shape.get_if<LoweredFilterShape>();
  const auto* in = input->shape.get_if<LoweredActivationShape>();
  if (lowered == nullptr || in == nullptr) return std::nullopt;
  Window2d steps = *window;
  steps.dilation_w = multiply_amounts({steps.dilation_w, lowered->width_dilation});
  const std::uint64_t channels = band_size_or_zero([&] { return in->channels(); });
  return BandCall{input,
                  find_tensor(tensors, op.output),
                  op.horizontal_padding.first,
                  op.horizontal_padding.second,
                  steps,
                  0,
                  1,
                  multiply_amounts({channels, window->kernel_h, window->kernel_w})};
}

OperatorPlan planned_band(const std::optional<BandCall>& call) {
  if (!call) return LINEAR_ONLY;
  return band_plan(*call->input, call->output, call->left, call->right, call->steps, call->out_channels,
                   call->channel_taps);
}

template <typename Op>
CalledFor band_geometry(const Op& op, const TensorLookup& tensors) {
  const std::optional<BandCall> call = band_call(op, tensors);
  if (!call) return {};
  return band_calls_for(*call->input, call->output, call->left, call->right, call->steps, call->out_channels,
                        call->channel_taps);
}

}  // namespace

// The one-pass form keeps two pointers a window element for each band it
// pools.
OperatorPlan Arm<OO::LowLevelMaxPool2d>::plan(const OO::LowLevelMaxPool2d& op, const TensorLookup& tensors) {
  const std::optional<BandCall> call = band_call(op, tensors);
  OperatorPlan plan = planned_band(call);
  if (!call) return plan;
  const std::uint64_t bands = band_size_or_zero([&] {
    const LoweredActivationShape& in = call->input->shape.as_lowered_activation();
    return multiply_amounts({in.batch(), in.second_axis_size()});
  });
  plan.scratch =
      add_amounts({plan.scratch,
                   multiply_amounts({bands, call->steps.kernel_h, call->steps.kernel_w, POOL_POINTER_BYTES_PER_TAP})});
  return plan;
}

OperatorPlan Arm<OO::LowLevelConv2d>::plan(const OO::LowLevelConv2d& op, const TensorLookup& tensors) {
  const std::optional<BandCall> call = band_call(op, tensors);
  if (!call) return LINEAR_ONLY;
  return with_unlowered(planned_band(call), find_tensor(tensors, op.filter), find_tensor(tensors, op.bias),
                        call->filter_elements, bytes_per_element(*find_tensor(tensors, op.filter)));
}

OperatorPlan Arm<OO::LowLevelDepthwiseConv2d>::plan(const OO::LowLevelDepthwiseConv2d& op,
                                                    const TensorLookup& tensors) {
  const std::optional<BandCall> call = band_call(op, tensors);
  if (!call) return LINEAR_ONLY;
  return with_unlowered(planned_band(call), find_tensor(tensors, op.filter), find_tensor(tensors, op.bias),
                        call->filter_elements, bytes_per_element(*find_tensor(tensors, op.filter)));
}

CalledFor Arm<OO::LowLevelMaxPool2d>::calls_for(const OO::LowLevelMaxPool2d& op, const TensorLookup& tensors) {
  return band_geometry(op, tensors);
}
CalledFor Arm<OO::LowLevelConv2d>::calls_for(const OO::LowLevelConv2d& op, const TensorLookup& tensors) {
  return band_geometry(op, tensors);
}
CalledFor Arm<OO::LowLevelDepthwiseConv2d>::calls_for(const OO::LowLevelDepthwiseConv2d& op,
                                                      const TensorLookup& tensors) {
  return band_geometry(op, tensors);
}

}  // namespace halcyte::arms
