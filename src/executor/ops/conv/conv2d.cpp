#include "executor/ops/conv/conv2d.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/small_types.hpp"
#include "executor/arm/error.hpp"
#include "executor/arm/plan.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/conv/conv_fast.hpp"
#include "npu_alu/float_conv.hpp"
#include "npu_alu/quantized_conv.hpp"
#include "npu_alu/requant_params.hpp"

namespace halcyte {

void check_conv2d_geometry(const nd::Shape& input, const nd::Shape& filter, std::uint64_t bias_len,
                           const Padding& padding, const Conv2dGeometry& g, std::optional<HeightWidth> output) {
  check_padded_size(input, padding);
  const std::uint64_t out_channels = filter[0], cf = filter[3];
  const Window2d window{g, filter[1], filter[2]};
  const bool channels_match = g.groups == 0 || static_cast<unsigned __int128>(cf) * g.groups == input[3];
  if (channels_match)
    check_window_geometry({input[1] + padding.top + padding.bottom, input[2] + padding.left + padding.right}, window);
  // Before the padded input is made, whatever the kernel says of the channels.
  check_padding_allowed_nhwc(input, padding, window, out_channels, cf, output);
  if (!channels_match) return;
  if (g.groups == 0 || out_channels == 0 || out_channels % g.groups != 0)
    throw ExecutorError(
        fmt::format("output channels({}) should be a positive multiple of groups({})", out_channels, g.groups));
  if (cf == 0) throw ExecutorError(fmt::format("filter {} has no input channels", filter));
  if (bias_len < out_channels)
    throw ExecutorError(fmt::format("bias length({}) is below output channels({})", bias_len, out_channels));
}

template <typename T>
Buffer calculate_conv2d(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                        const Padding& padding, const Conv2dGeometry& geometry, const ConvWeights<T>* weights) {
  const nd::ArrayView<T> in = nhwc_view<T>(input);
  const nd::ArrayView<T> w = nhwc_view<T>(filter);
  const nd::ArrayView<T> b = bias_view<T>(bias);
  check_conv2d_geometry(in.shape(), w.shape(), b.shape()[0], padding, geometry, labeled_height_width(output.shape));
  if (kernel_path() == KernelPath::Plain) {
    const nd::Array<T> padded = pad_nhwc<T>(in, padding, T{});
    return nhwc_result_in_order(conv2d_float<T>(padded.view(), w, b, geometry), output.shape.axis_map());
  }
  // Channel planes go into pixels before the kernels read them, on every
  // set: moved at the vector unit's width, the 3 x 3 convolution of 64
  // channels at 56 x 56 measured 0.74 to 0.79 of the ceiling on four
  // AVX-512 threads so, and 0.68 to 0.69 where the kernels read the padded
  // planes as they lay.
  std::optional<nd::Array<T>> padded;
  // Where the path hangs on whether the input is finite, the copy finds out.
  std::optional<bool> finite;
  if constexpr (std::is_same_v<T, float>) {
    if (scans_float_input(weights, w.shape(), b.shape()[0], geometry.groups)) {
      bool all = false;
      padded = pad_nhwc_scanned(in, padding, all);
      finite = all;
    }
  }
  nd::Array<T> copy;
  const nd::ArrayView<T> x = padded ? padded->view() : padded_pixels<T>(in, padding, T{}, copy);
  // An NCHW result is written as channel planes by the kernels themselves.
  const bool planes = planes_order(output.shape.axis_map());
  return nhwc_result_in_order(conv2d_float_fast<T>(x, w, b, geometry, weights, nullptr, finite, planes),
                              output.shape.axis_map());
}

template <typename T>
Buffer compute_conv2d(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                      const Padding& padding, const Conv2dGeometry& geometry, const ConvWeights<T>* weights) {
  const ConvRequantParams params = conv_requant_params(input, filter, output);
  Tensor folded = input.clone();
  folded.shape = TensorShape(input.shape.as_labeled().into_implicit_groups_shape());
  const nd::ArrayView<T> in = nhwc_view<T>(folded);
  const T fill = zero_point_as<T>(params.input_zero_point);
  const nd::ArrayView<T> w = nhwc_view<T>(filter);
  const nd::ArrayView<std::int32_t> b = bias_view<std::int32_t>(bias);
  check_conv2d_geometry(in.shape(), w.shape(), b.shape()[0], padding, geometry, labeled_height_width(output.shape));
  // Channel planes without padding are the fast kernels' to read: a 1x1
  // convolution's work units move their own pixels while they are in cache.
  const bool as_planes =
      kernel_path() == KernelPath::Fast && padding == Padding{} && !in.is_standard_layout() && lies_as_planes(in);
  // Pixels without padding are read as they lie too, by every path: copied
  // first, a 1x1 convolution of 256 channels to 64 at 56 x 56 took 0.054 to
  // 0.058 ms on four AVX-512 threads against 0.042.
  nd::Array<T> copy;
  const nd::ArrayView<T> x = as_planes ? in : padded_pixels<T>(in, padding, fill, copy);
  const AxisMap order = output.shape.as_labeled().into_implicit_groups_shape().axis_size_map.labels();
  // An NCHW result is written as channel planes by the kernels themselves.
  const bool planes = planes_order(order);
  nd::Array<T> result = kernel_path() == KernelPath::Fast
                            ? quantized_conv2d_fast<T>(params, x, w, b, geometry, weights, planes)
                            : quantized_conv2d<T>(params, x, w, b, geometry);
  return nhwc_result_in_order(std::move(result), order);
}

template <typename T>
std::shared_ptr<const ConvWeights<T>> prepare_conv2d_weights(const Tensor& input, const Tensor& filter,
                                                             const Tensor& bias, const Tensor& output,
                                                             std::uint64_t groups) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, bf16>) {
    return prepare_float_conv_weights<T>(nhwc_view<T>(filter), bias_view<T>(bias), groups);
  } else {
    return prepare_quantized_conv_weights<T>(conv_requant_params(input, filter, output), nhwc_view<T>(filter),
                                             bias_view<std::int32_t>(bias), groups);
  }
}

std::optional<std::uint64_t> quantized_conv2d_held(const Tensor& input, const Tensor& filter, const Tensor& output,
                                                   const Padding& padding, const Conv2dGeometry& geometry) {
  // A filter of another type stops the call before it allocates.
  const ElementKind kind = input.element_type.kind();
  if ((kind != ElementKind::Uint8 && kind != ElementKind::Int8) || filter.element_type.kind() != kind)
    return std::nullopt;
  const std::optional<std::uint64_t> n = labelled_size(input, AxisLabel::N), h = labelled_size(input, AxisLabel::H),
                                     w = labelled_size(input, AxisLabel::W), c = labelled_size(input, AxisLabel::C);
  const std::optional<std::uint64_t> o = labelled_size(filter, AxisLabel::N), kh = labelled_size(filter, AxisLabel::H),
                                     kw = labelled_size(filter, AxisLabel::W), cg = labelled_size(filter, AxisLabel::C);
  if (!n || !h || !w || !c || !o || !kh || !kw || !cg) return std::nullopt;
  // A G axis is folded into the channels.
  const nd::Shape padded{*n, add_amounts({*h, padding.top, padding.bottom}),
                         add_amounts({*w, padding.left, padding.right}),
                         multiply_amounts({*c, labelled_size(input, AxisLabel::G).value_or(1)})};
  const std::vector<std::int32_t> zero_points = filter.element_type.zero_points();
  const auto nhwc_of = [](const Tensor& t) {
    return t.shape.get_if<LabeledShape>() != nullptr && t.shape.axis_map() == NHWC;
  };
  // A result in another layout may be written as channel planes, or copied
  // into its own.
  const bool nhwc_out = nhwc_of(output);
  const std::optional<QuantizedConvScratch> fast =
      quantized_conv2d_scratch(padded, nd::Shape{*o, *kh, *kw, *cg}, geometry,
                               {.signed_codes = kind == ElementKind::Int8,
                                .planes_out = !nhwc_out,
                                .filter_copied = !nhwc_of(filter),
                                .filter_zero_points = zero_points},
                               kernel_isa(), static_cast<std::uint64_t>(std::max(1, parallel_workers())));
  if (!fast) return std::nullopt;
  const std::uint64_t results =
      nhwc_out ? 0
               : multiply_amounts({*n, window_steps(padded[1], *kh, geometry.stride_h, geometry.dilation_h),
                                   window_steps(padded[2], *kw, geometry.stride_w, geometry.dilation_w), *o});
  // Pixels without padding are read as they lie (padded_pixels).
  const std::uint64_t copied = padding == Padding{} && nhwc_of(input) ? 0 : volume_of(padded);
  return add_amounts({copied, std::max({fast->kernel, fast->model_loop, results})});
}

LabeledShape labeled_shape_4d(std::uint64_t n, std::uint64_t h, std::uint64_t w, std::uint64_t c) {
  return LabeledShape::nhwc(n, h, w, c);
}

LabeledShape labeled_shape_4d_chwn(std::uint64_t c, std::uint64_t h, std::uint64_t w, std::uint64_t n) {
  const std::array<AxisSizeEntry, 4> pairs{AxisSizeEntry{AxisLabel::C, c}, AxisSizeEntry{AxisLabel::H, h},
                                           AxisSizeEntry{AxisLabel::W, w}, AxisSizeEntry{AxisLabel::N, n}};
  return LabeledShape::from_pairs(pairs);
}

#define HALCYTE_CONV2D(ROUTINE, T)                                                                       \
  template Buffer ROUTINE<T>(const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Padding&, \
                             const Conv2dGeometry&, const ConvWeights<T>*);                              \
  template std::shared_ptr<const ConvWeights<T>> prepare_conv2d_weights<T>(                              \
      const Tensor&, const Tensor&, const Tensor&, const Tensor&, std::uint64_t);
HALCYTE_CONV2D(calculate_conv2d, float)
HALCYTE_CONV2D(calculate_conv2d, bf16)
HALCYTE_CONV2D(compute_conv2d, std::uint8_t)
HALCYTE_CONV2D(compute_conv2d, std::int8_t)
#undef HALCYTE_CONV2D

}  // namespace halcyte
