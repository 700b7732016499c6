/*
 * Runs depthwise convolutions over labelled tensors, in floating point (float, bf16) and in
 * quantized 8-bit codes (u8, i8). Both entry points view the input as NHWC and the filter as [KH,
 * KW, CH], check sizes, and then take one of two routes by kernel_path: the fast kernel, which
 * gets the unpadded input and the padding, or the plain loop over a padded copy. The NHWC result
 * is then put in the output tensor's axis order. For quantized calls, weights can be prepared
 * ahead and handed in, and a separate estimate gives the scratch size from shapes alone.
 */
#include "executor/ops/conv/depthwise.hpp"

#include <algorithm>
#include <memory>
#include <optional>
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

namespace halcyte {

namespace {

// The filter in C, H, W, N order at C index 0: [KH, KW, CH].
template <typename T>
nd::ArrayView<T> depthwise_kernels(const Tensor& filter) {
  // A view over the filter's own memory: nothing is copied here, so the returned kernels are valid
  // only as long as `filter` is.
  const nd::ArrayView<T> view = filter.aligned_array_view<T>();
  const std::vector<std::uint64_t> permutation = axes_permutation(filter.shape.axis_map(), CHWN);
  // Has to come before permuted_axes, which is given four axis indices and needs a view of as many
  // axes.
  if (view.ndim() != 4)
    throw nd::ShapeError(
        fmt::format("incompatible shapes: depthwise filter {} where four axes are taken", view.shape()));
  // The channel count of the kernels comes from the filter's N axis. A filter of N=8, H=3, W=3,
  // C=1 is seen as [1, 3, 3, 8] here and returned as [3, 3, 8].
  const nd::ArrayView<T> chwn = view.permuted_axes(std::vector<std::size_t>(permutation.begin(), permutation.end()));
  // Index 0 below needs at least one entry along C. A longer C axis is accepted, and its entries
  // past the first are not read.
  if (chwn.shape()[0] == 0) throw ExecutorError(fmt::format("depthwise filter {} has an empty C axis", filter.shape));
  return chwn.index_axis(0, 0);
}

// The checks before the input is padded; the float kernel reports a channel
// mismatch itself, so the channel count is compared here only where it would
// stop. The padding is checked against the tensors' sizes either way.
void check_depthwise(const nd::Shape& input, const nd::Shape& kernels, std::uint64_t bias_len, const Padding& padding,
                     const ConvWindow& window, bool quantized, const Tensor& output) {
  // `input` is [N, H, W, C] and `kernels` is [KH, KW, CH], as depthwise_kernels returns them; the
  // indices below rely on both orders.
  const std::uint64_t channels = input[3];
  // False only for a float call whose counts differ, say 6 kernels for 8 channels. The window and
  // bias checks are then skipped, so that their errors do not come ahead of the kernel's own
  // report of the mismatch.
  const bool checked = quantized || kernels[2] == channels;
  const Window2d whole{window, kernels[0], kernels[1]};
  // The window must fit the padded extents, not the input's: a height of 2 with one row of padding
  // on each side counts as 4, which a kernel of 3 rows fits.
  if (checked)
    check_window_geometry({input[1] + padding.top + padding.bottom, input[2] + padding.left + padding.right}, whole);
  check_padding_allowed_nhwc(input, padding, whole, channels, 1, labeled_height_width(output.shape));
  if (!checked) return;
  // Surplus kernels pass: a quantized filter of 10 kernels for 8 channels goes on, one of 6 stops
  // here. A float call that gets this far has equal counts.
  if (quantized && kernels[2] < channels)
    throw ExecutorError(fmt::format("depthwise filter has {} kernels for {} channels", kernels[2], channels));
  // A bias longer than the channel count is accepted; only a shorter one stops the call.
  if (bias_len < channels)
    throw ExecutorError(fmt::format("bias length({}) is below channels({})", bias_len, channels));
}

}  // namespace

// The floating-point entry point. Checks run before either route is chosen, so both refuse the
// same shapes with the same errors, and check_padded_size comes first because check_depthwise adds
// the padding to the extents.
template <typename T>
Buffer calculate_depthwise_conv2d(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                  const Padding& padding, const ConvWindow& window) {
  const nd::ArrayView<T> in = nhwc_view<T>(input);
  check_padded_size(in.shape(), padding);
  const nd::ArrayView<T> kernels = depthwise_kernels<T>(filter);
  const nd::ArrayView<T> b = bias_view<T>(bias);
  check_depthwise(in.shape(), kernels.shape(), b.shape()[0], padding, window, false, output);
  nd::Array<T> result;
  if (kernel_path() == KernelPath::Fast) {
    result = depthwise_conv2d_float_fast<T>(in, padding, kernels, b, window);
  } else {
    // Padding is zero, so a padded pixel adds a zero product for finite weights. The copy lives
    // only in this branch and is released before the result is reordered.
    const nd::Array<T> padded = pad_nhwc<T>(in, padding, T{});
    result = depthwise_conv2d_float<T>(padded.view(), kernels, b, window);
  }
  return nhwc_result_in_order(std::move(result), output.shape.axis_map());
}

// The quantized entry point. `weights` is a borrowed pointer that only the fast route reads; the
// plain loop works from the filter and bias directly, so both must be supplied even with prepared
// weights.
template <typename T>
Buffer compute_depthwise_conv2d(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                const Padding& padding, const ConvWindow& window,
                                const QuantizedDepthwiseWeights* weights) {
  const ConvRequantParams params = conv_requant_params(input, filter, output);
  const nd::ArrayView<T> in = nhwc_view<T>(input);
  // Padding holds the input's zero point, which stands for real zero: with a zero point of 128, a
  // padded code contributes (128 - 128) * w = 0. Filling with code 0 would add -128 * w instead.
  const T fill = zero_point_as<T>(params.input_zero_point);
  check_padded_size(in.shape(), padding);
  const nd::ArrayView<T> kernels = depthwise_kernels<T>(filter);
  const nd::ArrayView<std::int32_t> b = bias_view<std::int32_t>(bias);
  check_depthwise(in.shape(), kernels.shape(), b.shape()[0], padding, window, true, output);
  nd::Array<T> result;
  if (kernel_path() == KernelPath::Fast) {
    // An NCHW result is written as channel planes by the kernel itself.
    const bool planes = planes_order(output.shape.axis_map());
    result = quantized_depthwise_conv2d_fast<T>(params, in, padding, kernels, b, window, 1, weights, planes);
  } else {
    const nd::Array<T> padded = pad_nhwc<T>(in, padding, fill);
    result = quantized_depthwise_conv2d<T>(params, padded.view(), kernels, b, window, 1);
  }
  return nhwc_result_in_order(std::move(result), output.shape.axis_map());
}

// Derives its parameters, kernels and bias by the same helpers as compute_depthwise_conv2d, so
// both see the same zero points and kernel order. The caller keeps the returned pointer alive
// through every call that is passed it.
template <typename T>
std::shared_ptr<const QuantizedDepthwiseWeights> prepare_depthwise_conv2d_weights(const Tensor& input,
                                                                                  const Tensor& filter,
                                                                                  const Tensor& bias,
                                                                                  const Tensor& output) {
  const std::optional<std::uint64_t> channels = labelled_size(input, AxisLabel::C);
  // The channel count is taken from the input, since the filter may hold more kernels than there
  // are channels. Without it nothing is prepared, and null is returned instead of an error.
  if (!channels) return nullptr;
  return prepare_quantized_depthwise_weights<T>(conv_requant_params(input, filter, output),
                                                depthwise_kernels<T>(filter), bias_view<std::int32_t>(bias), *channels);
}

// Bounds the scratch from shapes and layouts without touching element data. `kernels` must be in
// [KH, KW, CH] order. An empty result means that no figure is given, which differs from a figure
// of 0.
std::optional<std::uint64_t> quantized_depthwise_held(const Tensor& input, const Tensor& output,
                                                      const nd::Shape& kernels, const Padding& padding,
                                                      const ConvWindow& window) {
  const ElementKind kind = input.element_type.kind();
  if (kind != ElementKind::Uint8 && kind != ElementKind::Int8) return std::nullopt;
  const std::optional<std::uint64_t> n = labelled_size(input, AxisLabel::N), h = labelled_size(input, AxisLabel::H),
                                     w = labelled_size(input, AxisLabel::W), c = labelled_size(input, AxisLabel::C);
  if (!n || !h || !w || !c) return std::nullopt;
  // An input laid out N, H, W, C is read where it lies, and one of one
  // channel or of one pixel a plane as channel planes too; any other may be
  // read as channel planes or copied. A result in any other layout may be
  // written as channel planes, or copied into its own.
  const auto nhwc_of = [](const Tensor& t) {
    // The label test must stay first: axis_map is asked only of a labelled shape. An unlabelled
    // one counts as not NHWC, which turns the copying cases below on.
    return t.shape.get_if<LabeledShape>() != nullptr && t.shape.axis_map() == NHWC;
  };
  const bool nhwc = nhwc_of(input), nhwc_out = nhwc_of(output);
  // The worker count is raised to at least 1 before the cast, as a negative int would become a
  // huge unsigned number.
  const std::optional<QuantizedDepthwiseScratch> fast =
      quantized_depthwise_scratch(nd::Shape{*n, *h, *w, *c}, kernels, padding, window, 1,
                                  {.planes_in = !nhwc || *c <= 1 || multiply_amounts({*h, *w}) <= 1,
                                   .input_copied = !nhwc,
                                   .planes_out = !nhwc_out,
                                   .weights_made = true},
                                  kernel_isa(), static_cast<std::uint64_t>(std::max(1, parallel_workers())));
  if (!fast) return std::nullopt;
  // Elements of the result, which are also bytes since both accepted kinds take one each. For 1 x
  // 8 x 8 x 16 with padding 1 on every side, a 3 x 3 kernel, stride 1 and dilation 1, each axis
  // gives 10 - 3 + 1 = 8 steps, so 8 * 8 * 16 = 1024.
  const std::uint64_t results = nhwc_out
                                    ? 0
                                    : multiply_amounts({*n,
                                                        window_steps(add_amounts({*h, padding.top, padding.bottom}),
                                                                     kernels[0], window.stride_h, window.dilation_h),
                                                        window_steps(add_amounts({*w, padding.left, padding.right}),
                                                                     kernels[1], window.stride_w, window.dilation_w),
                                                        *c});
  // The largest, not the sum: the kernel call has returned, and any padded input is gone, before
  // the result is reordered.
  return std::max({fast->kernel, fast->model_loop, results});
}

// The templates are defined in this source file, so callers elsewhere link only against the
// element types instantiated here; a new type needs its own line.
template Buffer calculate_depthwise_conv2d<float>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                                  const Padding&, const ConvWindow&);
template Buffer calculate_depthwise_conv2d<bf16>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                                 const Padding&, const ConvWindow&);
template Buffer compute_depthwise_conv2d<std::uint8_t>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                                       const Padding&, const ConvWindow&,
                                                       const QuantizedDepthwiseWeights*);
template Buffer compute_depthwise_conv2d<std::int8_t>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                                      const Padding&, const ConvWindow&,
                                                      const QuantizedDepthwiseWeights*);
template std::shared_ptr<const QuantizedDepthwiseWeights> prepare_depthwise_conv2d_weights<std::uint8_t>(const Tensor&,
                                                                                                         const Tensor&,
                                                                                                         const Tensor&,
                                                                                                         const Tensor&);
template std::shared_ptr<const QuantizedDepthwiseWeights> prepare_depthwise_conv2d_weights<std::int8_t>(const Tensor&,
                                                                                                        const Tensor&,
                                                                                                        const Tensor&,
                                                                                                        const Tensor&);

}  // namespace halcyte
