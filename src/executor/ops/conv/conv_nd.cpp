/*
 * Runs a convolution over any number of spatial axes by viewing the channels-first input and
 * filter as channels last, padding the input, calling a kernel on the result and copying its
 * values back channels first. Both entry points keep one order: view, bound the padded size, weigh
 * the padding against the output, check the geometry on computed sizes, pad, check again on the
 * real array, then run. The early checks work on sizes alone, so a bad request can fail before the
 * large allocation. The float form also compares the result's sizes with the output's, while the
 * quantized form reads its requantization parameters first. The helpers pass shapes and views
 * along and share no state.
 */
#include "executor/ops/conv/conv_nd.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/small_types.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "npu_alu/conv_error.hpp"
#include "npu_alu/float_conv.hpp"
#include "npu_alu/quantized_conv.hpp"
#include "npu_utils/pad.hpp"

namespace halcyte {

namespace {

// P moves the channel axis (1) last; Q moves it back.
std::vector<std::size_t> channels_last(std::size_t rank) {
  // Rank 4 gives {0, 2, 3, 1}. Applied to a filter, the same order leaves the output channels at 0
  // and puts the input channels per group last, which is where the checks below look for them.
  std::vector<std::size_t> p{0};
  for (std::size_t i = 2; i < rank; ++i) p.push_back(i);
  p.push_back(1);
  return p;
}
// Rank 4 gives {0, 3, 1, 2}, which undoes {0, 2, 3, 1}. The rank must be at least 2, or axis 0
// would be named twice.
std::vector<std::size_t> channels_first(std::size_t rank) {
  std::vector<std::size_t> q{0, rank - 1};
  for (std::size_t i = 1; i + 1 < rank; ++i) q.push_back(i);
  return q;
}

// (0, 0) for N, the spatial pairs, (0, 0) for C.
std::vector<AxisPair> full_padding(std::span<const GeneralPadding> padding) {
  // The list ends up two longer than `padding`, so a wrong number of spatial paddings shows later
  // as a length that differs from the input's rank.
  std::vector<AxisPair> pairs{AxisPair{}};
  // The casts bring back the sign: an amount of 2^64 - 1 becomes -1, a crop of one position.
  for (const GeneralPadding& p : padding)
    pairs.push_back({static_cast<std::int64_t>(p.begin), static_cast<std::int64_t>(p.end)});
  pairs.push_back(AxisPair{});
  return pairs;
}

template <typename T>
nd::ArrayView<T> input_view(const Tensor& input) {
  const nd::ArrayView<T> view = input.aligned_array_view<T>();
  // Tested before permuting, since the permutation names axis 1, which a view of rank 1 lacks.
  if (view.ndim() < 3)
    throw ExecutorError(fmt::format("convolution input {} needs a batch, a channel and a spatial axis", view.shape()));
  return view.permuted_axes(channels_last(view.ndim()));
}

// Bounds the padded input before it is allocated; a list of the wrong
// length is left to the padding's own error.
void check_padded_cells(const nd::Shape& input, const std::vector<AxisPair>& pairs) {
  if (pairs.size() != input.size()) return;
  // In 128 bits 2^40 * 2^40 still fits as 2^80, where 64 bits would wrap to 0 and pass the limit.
  unsigned __int128 cells = 1;
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Signed and wide, so that a crop past the axis turns negative instead of wrapping to a huge
    // size: 3 with -2 on both sides gives -1.
    const __int128 size = static_cast<__int128>(input[i]) + pairs[i].before + pairs[i].after;
    if (size > static_cast<__int128>(MAX_PADDED_ELEMENTS))
      throw ExecutorError(fmt::format("padding of input {} exceeds {} cells", input, MAX_PADDED_ELEMENTS));
    if (size <= 0) return;  // the padding's error
    cells *= static_cast<unsigned __int128>(size);
  }
  if (cells > MAX_PADDED_ELEMENTS)
    throw ExecutorError(fmt::format("padding of input {} exceeds {} cells", input, MAX_PADDED_ELEMENTS));
}

// The padding against the output's windows and their reads, before the
// padded input is made. `input` and `weight` are channels last; lists too
// short for an axis leave it to the kernels' own errors. A negative amount
// crops: it shrinks the axis and pads nothing.
void check_padding_nd(const nd::Shape& input, const nd::Shape& weight, const std::vector<AxisPair>& pairs,
                      std::span<const std::uint64_t> strides, std::span<const std::uint64_t> dilations,
                      const Tensor& output) {
  // A filter of another rank arrives here unpermuted, so its positions could not be matched to the
  // input's axes.
  if (pairs.size() != input.size() || weight.size() != input.size()) return;
  // A dynamic output has no sizes to hold the padding against; its axes then carry no output size.
  const std::optional<nd::Shape> out =
      output.shape.is_dynamic() ? std::nullopt : std::optional<nd::Shape>(output.shape.sizes());
  std::vector<PaddedAxis> axes;
  for (std::size_t i = 1; i + 1 < input.size(); ++i) {
    const std::int64_t before = pairs[i].before, after = pairs[i].after;
    // What is left of the input's own positions after cropping. For size 10 with amounts -2 and 3,
    // 8 are kept, and the axis is passed on with padding 0 before and 3 after.
    const __int128 kept =
        static_cast<__int128>(input[i]) + std::min<std::int64_t>(before, 0) + std::min<std::int64_t>(after, 0);
    // Spatial axis s sits at s + 1 in the channels-last input and at s + 2 in the channels-first
    // output, hence the read at i + 1 below.
    const std::size_t s = i - 1;
    axes.push_back({fmt::format("spatial axis {}", s), kept > 0 ? static_cast<std::uint64_t>(kept) : 0,
                    static_cast<std::uint64_t>(std::max<std::int64_t>(before, 0)),
                    static_cast<std::uint64_t>(std::max<std::int64_t>(after, 0)), weight[i],
                    s < strides.size() ? strides[s] : 0, s < dilations.size() ? dilations[s] : 0,
                    out && out->size() == input.size() ? std::optional<std::uint64_t>((*out)[i + 1]) : std::nullopt});
  }
  check_padding_allowed(axes, input[0], input[input.size() - 1], weight[0], weight[weight.size() - 1]);
}

// The kernels' own operand errors first, then what they would stop on.
void check_conv_nd(const nd::Shape& padded, const nd::Shape& weight, std::uint64_t bias_len,
                   std::span<const std::uint64_t> strides, std::span<const std::uint64_t> dilations,
                   std::uint64_t groups) {
  // Goes first because the code below indexes the filter, the padded sizes and the dilations
  // without looking at their lengths.
  check_general_conv_operands(padded, weight, strides.size(), dilations.size(), groups);
  const std::uint64_t out_channels = weight[0];
  // The zero test on `groups` must precede the remainder, which would divide by it.
  if (groups == 0 || out_channels == 0 || out_channels % groups != 0)
    throw ExecutorError(
        fmt::format("output channels({}) should be a positive multiple of groups({})", out_channels, groups));
  if (weight[weight.size() - 1] == 0) throw ExecutorError(fmt::format("filter {} has no input channels", weight));
  for (std::size_t i = 0; i < strides.size(); ++i) {
    const std::uint64_t p = padded[i + 1], k = weight[i + 1];
    // Also protects the next test, where k - 1 would wrap for a kernel of 0.
    if (k == 0 || strides[i] == 0 || dilations[i] == 0)
      throw ExecutorError(fmt::format("spatial axis {}: kernel({}), stride({}) and dilation({}) should be at least 1",
                                      i, k, strides[i], dilations[i]));
    // A kernel of 3 with dilation 2 spans 2 * 2 + 1 = 5 positions, so a padded axis of 4 is
    // refused. The product is taken in 128 bits so that a huge dilation cannot wrap to a small
    // span. result_sizes relies on this test for its unsigned subtraction.
    if (static_cast<unsigned __int128>(dilations[i]) * (k - 1) + 1 > p)
      throw ExecutorError(
          fmt::format("spatial axis {}: padded input({}) is smaller than the dilated kernel({} with "
                      "dilation {})",
                      i, p, k, dilations[i]));
  }
  // A longer bias passes; the test is for a missing value per output channel.
  if (bias_len < out_channels)
    throw ExecutorError(fmt::format("bias length({}) is below output channels({})", bias_len, out_channels));
}

// The padded input's sizes, where the padding leaves every axis some
// positions and its list covers them; otherwise the padding's own error
// comes first.
std::optional<nd::Shape> padded_sizes(const nd::Shape& input, const std::vector<AxisPair>& pairs) {
  if (pairs.size() != input.size()) return std::nullopt;
  nd::Shape out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const __int128 size = static_cast<__int128>(input[i]) + pairs[i].before + pairs[i].after;
    // A size of 0 counts too, so an input with an empty batch skips the early checks and meets the
    // later ones if the padding accepts it.
    if (size <= 0) return std::nullopt;
    out.push_back(static_cast<std::uint64_t>(size));
  }
  return out;
}

// The result's sizes channels first ([N, C_out, o1..ok]) of a geometry
// check_conv_nd passed.
nd::Shape result_sizes(const nd::Shape& padded, const nd::Shape& weight, std::span<const std::uint64_t> strides,
                       std::span<const std::uint64_t> dilations) {
  nd::Shape sizes{padded[0], weight[0]};
  // Padded 7, kernel 3, dilation 1 and stride 2 give (7 - 2 - 1) / 2 + 1 = 3 windows.
  for (std::size_t i = 0; i < strides.size(); ++i)
    sizes.push_back((padded[i + 1] - dilations[i] * (weight[i + 1] - 1) - 1) / strides[i] + 1);
  return sizes;
}

// Whole lists are compared, so a different rank fails as well as a different size.
void check_output_sizes(const nd::Shape& sizes, const Tensor& output) {
  const nd::Shape expected = output.shape.sizes();
  if (sizes != expected)
    throw ExecutorError(fmt::format("output shape({}) is not equal to expected shape({})", sizes, expected));
}

// Permuting changes just the view; the values are put in the new order when to_vec copies them
// out.
template <typename T>
std::vector<T> channels_first_values(const nd::Array<T>& result) {
  return result.view().permuted_axes(channels_first(result.ndim())).to_vec();
}

}  // namespace

template <typename T>
Buffer calculate_conv(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                      std::span<const GeneralPadding> padding, std::span<const std::uint64_t> strides,
                      std::span<const std::uint64_t> dilations, std::uint64_t groups) {
  const nd::ArrayView<T> in = input_view<T>(input);
  const std::vector<AxisPair> pairs = full_padding(padding);
  check_padded_cells(in.shape(), pairs);
  const nd::ArrayView<T> raw_w = filter.aligned_array_view<T>();
  // A filter whose rank differs from the input's keeps its own axis order, so that the operand
  // check gets its shape as given. Permuting a filter of rank 1 would name an axis it lacks.
  const nd::ArrayView<T> w = raw_w.ndim() == in.ndim() ? raw_w.permuted_axes(channels_last(raw_w.ndim())) : raw_w;
  check_padding_nd(in.shape(), w.shape(), pairs, strides, dilations, output);
  // Where the padding cannot fail, the geometry and the output's sizes are
  // checked before the padded input and the result are made.
  if (const std::optional<nd::Shape> padded = padded_sizes(in.shape(), pairs)) {
    // A view for this block alone; it is made again below because the block may be skipped.
    const nd::ArrayView<T> b = bias_view<T>(bias);
    check_conv_nd(*padded, w.shape(), b.shape()[0], strides, dilations, groups);
    check_output_sizes(result_sizes(*padded, w.shape(), strides, dilations), output);
  }
  const nd::Array<T> padded = pad_array<T>(in, pairs, T{});
  const nd::ArrayView<T> b = bias_view<T>(bias);
  // Repeated on the array really made. When padded_sizes gave nothing and the padding still
  // succeeded, this is the first geometry check to run.
  check_conv_nd(padded.shape(), w.shape(), b.shape()[0], strides, dilations, groups);
  const nd::Array<T> result = conv_nd_float<T>(padded.view(), w, b, strides, dilations, groups);
  nd::Shape sizes;
  // The kernel's result is channels last, so its sizes are reordered before they meet the
  // output's.
  for (const std::size_t a : channels_first(result.ndim())) sizes.push_back(result.shape()[a]);
  check_output_sizes(sizes, output);
  return Buffer::from_vec(channels_first_values(result));
}

template <typename T>
Buffer compute_conv(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                    std::span<const GeneralPadding> padding, std::span<const std::uint64_t> strides,
                    std::span<const std::uint64_t> dilations, std::uint64_t groups) {
  // Read before the input is viewed, so an error in the parameters comes ahead of one about the
  // input's rank.
  const ConvRequantParams params = conv_requant_params(input, filter, output);
  const nd::ArrayView<T> in = input_view<T>(input);
  // Padding must stand for a real zero, which in quantized data is the input's zero point. With a
  // zero point of 128, cells of 0 would count as -128 in the sums.
  const T fill = zero_point_as<T>(params.input_zero_point);
  const std::vector<AxisPair> pairs = full_padding(padding);
  check_padded_cells(in.shape(), pairs);
  const nd::ArrayView<T> raw_w = filter.aligned_array_view<T>();
  const nd::ArrayView<T> w = raw_w.ndim() == in.ndim() ? raw_w.permuted_axes(channels_last(raw_w.ndim())) : raw_w;
  check_padding_nd(in.shape(), w.shape(), pairs, strides, dilations, output);
  if (const std::optional<nd::Shape> padded = padded_sizes(in.shape(), pairs))
    check_conv_nd(*padded, w.shape(), bias_view<std::int32_t>(bias).shape()[0], strides, dilations, groups);
  const nd::Array<T> padded = pad_array<T>(in, pairs, fill);
  const nd::ArrayView<std::int32_t> b = bias_view<std::int32_t>(bias);
  check_conv_nd(padded.shape(), w.shape(), b.shape()[0], strides, dilations, groups);
  const nd::Array<T> result = quantized_conv<T>(params, padded.view(), w, b, strides, dilations, groups);
  return Buffer::from_vec(channels_first_values(result));
}

// The template bodies live in this file, so another element type needs a line here before other
// files can link against it.
#define HALCYTE_CONV_ND(ROUTINE, T)                                                           \
  template Buffer ROUTINE<T>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,      \
                             std::span<const GeneralPadding>, std::span<const std::uint64_t>, \
                             std::span<const std::uint64_t>, std::uint64_t);
HALCYTE_CONV_ND(calculate_conv, float)
HALCYTE_CONV_ND(calculate_conv, bf16)
HALCYTE_CONV_ND(compute_conv, std::uint8_t)
HALCYTE_CONV_ND(compute_conv, std::int8_t)
#undef HALCYTE_CONV_ND

}  // namespace halcyte
