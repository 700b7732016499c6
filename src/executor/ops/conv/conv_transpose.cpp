#include "executor/ops/conv/conv_transpose.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "executor/arm/error.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "npu_alu/padding.hpp"
#include "npu_alu/quantized_conv.hpp"

namespace halcyte {

namespace {

using U = unsigned __int128;

// The sizes the spread, bordered and convolved arrays take, checked before
// any of them is made.
struct TransposeGeometry {
  std::uint64_t full_h = 0, full_w = 0;
};

TransposeGeometry check_transpose(const nd::Shape& input, const Window2d& window) {
  const std::uint64_t kh = window.kernel_h, kw = window.kernel_w, sh = window.stride_h, sw = window.stride_w;
  if (sh == 0 || sw == 0 || kh == 0 || kw == 0 || input[1] == 0 || input[2] == 0)
    throw ExecutorError(
        fmt::format("transposed convolution of input {} with a {}x{} kernel and stride {}x{}: every "
                    "one should be at least 1",
                    input, kh, kw, sh, sw));
  const U padded_h = U{sh} * (input[1] - 1) + 2 * U{kh} - 1;
  const U padded_w = U{sw} * (input[2] - 1) + 2 * U{kw} - 1;
  const bool empty = input[0] == 0 || input[3] == 0;
  if (padded_h > MAX_PADDED_ELEMENTS || padded_w > MAX_PADDED_ELEMENTS ||
      (!empty && U{input[0]} * padded_h * padded_w * input[3] > MAX_PADDED_ELEMENTS))
    throw ExecutorError(
        fmt::format("transposed convolution of input {} spreads past {} cells", input, MAX_PADDED_ELEMENTS));
  return {static_cast<std::uint64_t>(U{sh} * (input[1] - 1) + kh),
          static_cast<std::uint64_t>(U{sw} * (input[2] - 1) + kw)};
}

void check_crop(std::uint64_t top, std::uint64_t left, const HeightWidth& kept, const TransposeGeometry& full) {
  if (U{top} + kept.height > full.full_h || U{left} + kept.width > full.full_w)
    throw ExecutorError(fmt::format("crop of {}x{} at ({}, {}) lies outside the full result of {}x{}", kept.height,
                                    kept.width, top, left, full.full_h, full.full_w));
}

// The crop first; then the spread and bordered input against the input
// plus what the kept outputs' windows read: a stride the output does not
// need would spread the input over rows no kept output reads.
void check_spread(const nd::Shape& input, const Window2d& window, std::uint64_t filter_volume, const Padding& padding,
                  const HeightWidth& kept, const TransposeGeometry& full) {
  check_crop(padding.top, padding.left, kept, full);
  const std::uint64_t kh = window.kernel_h, kw = window.kernel_w, sh = window.stride_h, sw = window.stride_w;
  // Below MAX_PADDED_ELEMENTS cells (check_transpose): no product overflows.
  const U padded_h = U{sh} * (input[1] - 1) + 2 * U{kh} - 1, padded_w = U{sw} * (input[2] - 1) + 2 * U{kw} - 1;
  const U padded = U{input[0]} * padded_h * padded_w * input[3];
  const U elements = U{input[0]} * input[1] * input[2] * input[3];
  // Each kept output reads at most the input's rows and columns of every
  // kernel (filter_volume: output channels times kernel times channels).
  const U reads = U{input[0]} * kept.height * kept.width * (filter_volume / (U{kh} * kw)) * std::min(kh, input[1]) *
                  std::min(kw, input[2]);
  const auto narrowed = [](U v) { return v > UINT64_MAX ? std::nullopt : std::optional<std::uint64_t>(v); };
  if (padded_past_reads(narrowed(padded), narrowed(elements), narrowed(reads)))
    throw ExecutorError(
        fmt::format("transposed convolution with stride {}x{} spreads input {} to {} elements, more "
                    "than its {} and the {} the windows of the {}x{} output read",
                    sh, sw, input, static_cast<std::uint64_t>(padded), static_cast<std::uint64_t>(elements),
                    static_cast<std::uint64_t>(std::min<U>(reads, UINT64_MAX)), kept.height, kept.width));
}

// flipped[o, i, j, c] = filter[o, KH - 1 - i, KW - 1 - j, c], row-major.
template <typename T>
nd::Array<T> flipped_kernels(const nd::ArrayView<T>& filter) {
  const nd::Shape& s = filter.shape();
  std::vector<T> out;
  out.reserve(filter.len());
  for (std::uint64_t o = 0; o < s[0]; ++o)
    for (std::uint64_t i = 0; i < s[1]; ++i)
      for (std::uint64_t j = 0; j < s[2]; ++j)
        for (std::uint64_t c = 0; c < s[3]; ++c) out.push_back(filter.at({o, s[1] - 1 - i, s[2] - 1 - j, c}));
  return nd::Array<T>::from_vec(s, out);
}

}  // namespace

template <typename T>
Buffer calculate_conv2d_transpose(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                  const Padding& padding, const Conv2dGeometry& geometry) {
  if (geometry.dilation_w != 1 || geometry.dilation_h != 1)
    throw ExecutorError(fmt::format("TODO: transpose conv dilation HeightWidth {{ height: {}, width: {} }}",
                                    geometry.dilation_h, geometry.dilation_w));
  const ConvRequantParams params = conv_requant_params(input, filter, output);
  const nd::ArrayView<T> in = nhwc_view<T>(input);
  const T fill = zero_point_as<T>(params.input_zero_point);
  // The filter's labels are read once, through its view: a filter without
  // them is an error of the file.
  const nd::ArrayView<T> raw_kernels = nhwc_view<T>(filter);
  const Window2d window{geometry, raw_kernels.shape()[1], raw_kernels.shape()[2]};
  const std::uint64_t kh = window.kernel_h, kw = window.kernel_w, groups = geometry.groups;
  const TransposeGeometry full = check_transpose(in.shape(), window);
  // The crop and the spread input are bounded before the spread input is
  // made.
  const std::optional<HeightWidth> kept = labeled_height_width(output.shape);
  if (!kept) throw ExecutorError(fmt::format("transposed convolution output {} has no H and W", output.shape));
  check_spread(in.shape(), window, filter.shape.volume(), padding, *kept, full);
  const std::array<T, 1> fills{fill};
  const nd::Array<T> spread = dilate_height_width<T>(in, window.stride_h, window.stride_w, fills);
  const auto k_h = static_cast<std::int64_t>(kh) - 1, k_w = static_cast<std::int64_t>(kw) - 1;
  const nd::Array<T> padded = pad_height_width<T>(spread.view(), k_h, k_h, k_w, k_w, fill);
  const nd::Array<T> kernels = flipped_kernels(raw_kernels);
  const nd::ArrayView<std::int32_t> b = bias_view<std::int32_t>(bias);
  const std::uint64_t oh = kept->height, ow = kept->width;
  const std::uint64_t top = padding.top, left = padding.left;
  check_crop(top, left, {oh, ow}, full);
  const std::uint64_t out_channels = kernels.shape()[0];
  if (U{kernels.shape()[3]} * groups == in.shape()[3]) {
    if (groups == 0 || out_channels == 0 || out_channels % groups != 0)
      throw ExecutorError(
          fmt::format("output channels({}) should be a positive multiple of groups({})", out_channels, groups));
    if (b.shape()[0] < out_channels)
      throw ExecutorError(fmt::format("bias length({}) is below output channels({})", b.shape()[0], out_channels));
  }
  const nd::Array<T> result = quantized_conv2d<T>(params, padded.view(), kernels.view(), b, Conv2dGeometry{{}, groups});
  const nd::ArrayView<T> cropped =
      result.view()
          .slice_axis(1, nd::Slice(static_cast<std::int64_t>(top), static_cast<std::int64_t>(top + oh)))
          .slice_axis(2, nd::Slice(static_cast<std::int64_t>(left), static_cast<std::int64_t>(left + ow)));
  return nhwc_result_in_order(cropped.to_owned(), output.shape.axis_map());
}

template Buffer calculate_conv2d_transpose<std::uint8_t>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                                         const Padding&, const Conv2dGeometry&);
template Buffer calculate_conv2d_transpose<std::int8_t>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                                        const Padding&, const Conv2dGeometry&);

}  // namespace halcyte
