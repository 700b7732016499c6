/*
 * Computes integer convolutions in a grouped 2-D, a depthwise 2-D and a general-rank form. Each
 * output element starts from its channel's bias, adds products of zero-centred inputs and weights,
 * is requantized with the channel's multiplier and shift, and is saturated into the element type.
 * The two 2-D forms share conv2d_frame, which checks the operands, allocates the output and widens
 * the inputs to 32 bits. They then bound the operands' magnitudes to choose between checked and
 * unchecked sums, while the general form checks each addition. An empty output returns before the
 * sums start.
 */
#include "npu_alu/quantized_conv.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_alu/conv_trace.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/shape.hpp"
#include "npu_alu/sum_bound.hpp"
#include "npu_alu/widening.hpp"

namespace halcyte {

namespace {

// A per-channel vector as the convolutions read it: its own entries, or its
// entry 0 standing for `len` channels.
template <typename V>
struct ChannelVector {
  // Borrowed from the caller's parameters, which must outlive this view.
  const V* values = nullptr;
  std::uint64_t len = 0;
  bool repeated = false;

  // No bounds check is made here; callers compare the channel with `len` first. In repeated mode
  // `len` is the number of channels stood for, not the number of entries stored.
  V operator[](std::uint64_t channel) const { return values[repeated ? 0 : channel]; }
};

struct ChannelParams {
  ChannelVector<std::int32_t> multipliers;
  ChannelVector<std::int8_t> shifts;
  ChannelVector<std::int32_t> zero_points;
};

// `count` decides: multipliers of that length are read per channel,
// anything else is per-tensor.
ChannelParams channel_params(const ConvRequantParams& params, std::uint64_t count) {
  // Only the multipliers' length is compared. The shifts and zero points keep their own lengths,
  // which may be shorter, and are checked later against the channels in use.
  if (params.multipliers.size() == count)
    return {{params.multipliers.data(), params.multipliers.size(), false},
            {params.shifts.data(), params.shifts.size(), false},
            {params.filter_zero_points.data(), params.filter_zero_points.size(), false}};
  // The per-tensor form reads entry 0 of all three vectors, so an empty one stops here rather than
  // in the loop.
  if (params.multipliers.empty() || params.shifts.empty() || params.filter_zero_points.empty()) [[unlikely]]
    panic_index_out_of_bounds(0, 0);
  // The length becomes `count`, so later length checks see `count` channels covered by the single
  // entry.
  return {{params.multipliers.data(), count, true},
          {params.shifts.data(), count, true},
          {params.filter_zero_points.data(), count, true}};
}

// The stop an element loop over `channels` output channels would meet first:
// the shortest vector, in the order the loop reads them.
void check_channel_lengths(const ChannelParams& vectors, std::uint64_t bias_len, std::uint64_t channels) {
  // With a bias of 3 entries, other vectors of 4 and 4 output channels, the loop would first fail
  // at channel 3, so index 3 is reported against length 3.
  const std::array<std::uint64_t, 4> lens{vectors.zero_points.len, bias_len, vectors.multipliers.len,
                                          vectors.shifts.len};
  const std::uint64_t shortest = *std::min_element(lens.begin(), lens.end());
  if (shortest < channels) [[unlikely]]
    panic_index_out_of_bounds(shortest, shortest);
}

std::int32_t requantize(std::int32_t acc, const ChannelParams& vectors, std::uint64_t channel,
                        std::int32_t output_zero_point) {
  // The zero point is added with wrapping in 32 bits; narrowing to the element type is left to the
  // callers' saturating_cast.
  return wrapping_add(multiply_by_quantized_multiplier(acc, vectors.multipliers[channel], vectors.shifts[channel]),
                      output_zero_point);
}

// The index is made signed before multiplying, so a negative stride gives a negative offset: index
// 2 with stride -3 is -6.
std::int64_t at_offset(std::uint64_t index, std::int64_t stride) { return static_cast<std::int64_t>(index) * stride; }

// The input as [N, H, W, C]: rank 3 gains a batch axis of 1.
template <typename T>
nd::ArrayView<T> batched_input(const nd::ArrayView<T>& input) {
  if (input.ndim() != 3 && input.ndim() != 4) throw ConvolutionError("the number of dimensions should be 3 or 4.");
  // An [H, W, C] input becomes [1, H, W, C], so the loops handle one layout. unbatched_output
  // takes the axis away again.
  return input.ndim() == 3 ? input.insert_axis(0) : input;
}

template <typename T>
nd::Array<T> unbatched_output(nd::Array<T>&& output, std::size_t input_rank) {
  // Any other rank here is 3, since batched_input refused the rest. The batch extent is then 1,
  // and dropping it keeps the element count.
  if (input_rank == 4) return std::move(output);
  const auto& s = output.shape();
  return output.reshape(nd::Shape{s[1], s[2], s[3]});
}

void check_filter_rank(std::size_t rank, std::size_t expected) {
  if (rank != expected) [[unlikely]]
    panic(fmt::format("convolution filter of rank {} where rank {} is taken", rank, expected));
}

// One output element's sum: bias[oc] plus `count` products in order, each
// addition checked. Returns false at the first sum that leaves 32 bits.
struct Taps {
  // Element c of a run is input[c * input_step] times the centred filter[c * filter_step]. Steps
  // count elements, not bytes, and the struct owns neither array.
  const std::int32_t* input;
  std::int64_t input_step;
  const std::int32_t* filter;
  std::int64_t filter_step;
  std::uint64_t count;
};
// `acc` carries the running sum in and out, and after a false return it is not a usable sum. The
// order of the terms matters: starting at 2147483647, the products 1 and -1 fail at the first
// addition although the total would fit.
bool accumulate(const Taps& taps, std::int32_t zero_point, std::int32_t& acc) {
  for (std::uint64_t c = 0; c < taps.count; ++c) {
    // The subtraction and the product wrap silently; only the addition below reports leaving 32
    // bits.
    const std::int32_t weight = wrapping_sub(taps.filter[at_offset(c, taps.filter_step)], zero_point);
    const std::int32_t product = wrapping_mul(taps.input[at_offset(c, taps.input_step)], weight);
    if (__builtin_add_overflow(acc, product, &acc)) return false;
  }
  return true;
}

// Sums whose every partial sum provably stays in 32 bits add without checks;
// the result is the same, and the loop vectorises.
std::int32_t accumulate_unchecked(const Taps& taps, std::int32_t zero_point, std::int32_t acc) {
  // Adjacent elements get a loop of their own, where unit steps and the no-alias promise help the
  // compiler vectorise. Plain signed arithmetic is undefined on overflow, so call this only after
  // sums_fit has held for the operands.
  if (taps.input_step == 1 && taps.filter_step == 1) {
    const std::int32_t* __restrict input = taps.input;
    const std::int32_t* __restrict filter = taps.filter;
    for (std::uint64_t c = 0; c < taps.count; ++c) acc += input[c] * (filter[c] - zero_point);
    return acc;
  }
  for (std::uint64_t c = 0; c < taps.count; ++c)
    acc += taps.input[at_offset(c, taps.input_step)] * (taps.filter[at_offset(c, taps.filter_step)] - zero_point);
  return acc;
}

// The elements of an array that fills one block (as the widened operands
// do), in memory order.
std::span<const std::int32_t> block_elements(const nd::Array<std::int32_t>& a) {
  if (a.is_empty()) return {};
  check(a.is_contiguous(), "a.is_contiguous()");
  // With a negative stride the first logical element is not the lowest in memory, so the start is
  // moved to the lowest offset before the block is read as one span.
  return {a.data() + nd::detail::min_offset(a.shape(), a.strides()), a.len()};
}

// The bound's operands of one convolution over its first `channels` output
// channels: |x| of the zero-centred input, |w| plus the largest |z_w| (which
// bounds |w - z_w|), and the bias. Then the per-addition checks can go
// where the sums fit, without changing any result.
SumOperandBounds operand_bounds(const nd::Array<std::int32_t>& x, const nd::Array<std::int32_t>& w,
                                const ChannelVector<std::int32_t>& zero_points, const nd::ArrayView<std::int32_t>& bias,
                                std::uint64_t channels) {
  const std::uint64_t zeros = std::min(channels, zero_points.len);
  // A repeated vector may store a single entry while `len` says more, so at most one is read from
  // it.
  const std::uint64_t zero_point =
      max_magnitude(std::span(zero_points.values, zero_points.repeated ? std::min<std::uint64_t>(zeros, 1) : zeros));
  std::vector<std::int32_t> bias_used(std::min(channels, bias.shape()[0]));
  // Gathers the strided bias into one block for max_magnitude. Entries past the used channels are
  // left out, as they would only loosen the bound.
  for (std::uint64_t c = 0; c < bias_used.size(); ++c) bias_used[c] = bias.data()[at_offset(c, bias.strides()[0])];
  // The sum of the two maxima covers each centred weight: weights up to 128 in magnitude with zero
  // points up to 3 stay within 131.
  return {max_magnitude(block_elements(x)), max_magnitude(block_elements(w)) + zero_point, max_magnitude(bias_used)};
}

// 16-bit copies of the zero-centred operands of a grouped convolution whose
// sums cannot overflow: input [N, H, W, C] and the kernels [O, KH, KW, Cg]
// with their zero points removed, both row-major, so one tap's channels are
// adjacent and their products pair up in vector instructions.
struct NarrowOperands {
  // Owned copies, both left empty when the 16-bit path is not taken.
  std::vector<std::int16_t> x;
  std::vector<std::int16_t> w;
};

NarrowOperands narrow_operands(const nd::Array<std::int32_t>& x, const nd::Array<std::int32_t>& w,
                               const ChannelVector<std::int32_t>& zero_points) {
  NarrowOperands out;
  out.x.reserve(x.len());
  // The narrowing casts here and below keep the values only because the caller has first asked
  // factors_fit_16_bits.
  nd::for_each(x.view(), [&out](std::int32_t v) { out.x.push_back(static_cast<std::int16_t>(v)); });
  out.w.reserve(w.len());
  // The number of weights in one output channel's kernel. For kernels [4, 3, 3, 2] it is 18, so
  // element 40 in row-major order belongs to channel 40 / 18 = 2. Where it is 0 the filter has no
  // elements, and the division in the callback is not reached.
  const std::uint64_t per_channel = w.shape()[0] == 0 ? 0 : w.len() / w.shape()[0];
  std::uint64_t at = 0;
  nd::for_each(w.view(), [&](std::int32_t v) {
    out.w.push_back(static_cast<std::int16_t>(v - zero_points[at++ / per_channel]));
  });
  return out;
}

std::int32_t dot_16(const std::int16_t* __restrict a, const std::int16_t* __restrict b, std::uint64_t count) {
  std::int32_t sum = 0;
  // Each 16-bit factor is widened before multiplying, and a product is at most 2^30 in magnitude.
  // The sum itself has no check and relies on the caller's bound.
  for (std::uint64_t c = 0; c < count; ++c) sum += std::int32_t{a[c]} * std::int32_t{b[c]};
  return sum;
}

// The window of one output element as a view of the widened input [N, H, W, C].
nd::ArrayView<std::int32_t> window_view(const nd::Array<std::int32_t>& x, std::uint64_t n, const ConvTracePosition& p,
                                        std::uint64_t dilation_h, std::uint64_t dilation_w) {
  // The range covers the dilated extent and the step picks the kernel's rows: a window height of 5
  // from row 4 with dilation 2 reads rows 4, 6 and 8.
  const auto rows =
      nd::Slice(static_cast<std::int64_t>(p.first_row), static_cast<std::int64_t>(p.first_row + p.window_height),
                static_cast<std::int64_t>(dilation_h));
  const auto columns =
      nd::Slice(static_cast<std::int64_t>(p.first_column), static_cast<std::int64_t>(p.first_column + p.window_width),
                static_cast<std::int64_t>(dilation_w));
  // Fixing the batch drops axis 0, so rows and columns are then axes 0 and 1.
  return x.view().index_axis(0, n).slice_axis(0, rows).slice_axis(1, columns);
}

// The requantization trace with the channel's own entries.
void trace_requant(std::int32_t acc, std::int32_t q, const ChannelParams& vectors, std::uint64_t oc,
                   const ConvRequantParams& params) {
  const std::int32_t multiplier = vectors.multipliers[oc];
  const std::int8_t shift = vectors.shifts[oc];
  // The channel's entries are already looked up, also for per-tensor vectors, so the trace gets
  // one-entry spans.
  trace_conv_requant(acc, q, std::span(&multiplier, 1), std::span(&shift, 1), 0, params);
}

// What both 2-D forms hold before their loops: the input as [N, H, W, C],
// the kernel's height and width, the per-channel vectors and the output as
// zeros; when the output has an element, also the dilated kernel's extent,
// the zero-centred input and the widened filter.
template <typename T>
struct Conv2dFrame {
  // Views the caller's array, as `vectors` does the parameters, so a frame must not outlive the
  // arguments it was made from.
  nd::ArrayView<T> input;
  std::uint64_t kernel_h = 0, kernel_w = 0;
  std::uint64_t batch = 0, out_h = 0, out_w = 0, out_channels = 0;
  std::uint64_t dilated_h = 0, dilated_w = 0;
  ChannelParams vectors;
  nd::Array<T> output;
  // Usable only after the output was found non-empty; before that they are default-constructed.
  nd::Array<std::int32_t> x, w;
};

// The grouped form's filter is [O, KH, KW, Cg] with `groups` groups, the
// depthwise form's [KH, KW, Cf] with `depth_multiplier` outputs per input
// channel. The errors and stops come in the order the header gives.
enum class Conv2dForm { Grouped, Depthwise };

template <typename T>
Conv2dFrame<T> conv2d_frame(Conv2dForm form, const ConvRequantParams& params, const nd::ArrayView<T>& input,
                            const nd::ArrayView<T>& filter, const nd::ArrayView<std::int32_t>& bias,
                            const ConvWindow& window, std::uint64_t groups_or_multiplier) {
  const bool depthwise = form == Conv2dForm::Depthwise;
  Conv2dFrame<T> f;
  f.input = batched_input(input);
  check_filter_rank(filter.ndim(), depthwise ? 3 : 4);
  const auto& is = f.input.shape();
  const auto& fs = filter.shape();
  // The depthwise filter has no leading output axis, so its kernel axes start one place earlier.
  const std::size_t kernel_axis = depthwise ? 0 : 1;
  f.kernel_h = fs[kernel_axis];
  f.kernel_w = fs[kernel_axis + 1];
  const std::uint64_t filter_channels = fs[kernel_axis + 2];
  const std::uint64_t depth = shape_channel(is.span());
  // Multiplying in 128 bits avoids both a division by zero groups and a wrapped product that
  // happens to match. A filter depth of 2 with 4 groups takes an input depth of 8.
  if (!depthwise && static_cast<unsigned __int128>(filter_channels) * groups_or_multiplier != depth)
    throw ConvolutionError(fmt::format("filter depth({}) should be equal to input group depth({} / {})",
                                       filter_channels, depth, groups_or_multiplier));
  // The count is the filter's channel number in the depthwise form and the output channel number
  // in the grouped one. It decides whether the vectors are read per channel.
  f.vectors = channel_params(params, depthwise ? filter_channels : fs[0]);
  f.out_h = conv_output_size(shape_height(is.span()), f.kernel_h, window.stride_h, window.dilation_h).first;
  f.out_w = conv_output_size(shape_width(is.span()), f.kernel_w, window.stride_w, window.dilation_w).first;
  f.out_channels = depthwise ? mul_sizes(depth, groups_or_multiplier) : fs[0];

  f.batch = shape_batch(is.span());
  f.output = nd::Array<T>::zeros(nd::Shape{f.batch, f.out_h, f.out_w, f.out_channels});
  // An empty output skips all the checks below. Callers must therefore test for it before dividing
  // by the groups or touching x and w.
  if (f.output.is_empty()) return f;
  // The depthwise loop takes a remainder by this number.
  if (depthwise && filter_channels == 0) [[unlikely]]
    panic("filter has no channels");
  // With groups in this range O / groups is at least 1, so the loop can divide a channel by it.
  if (!depthwise && (groups_or_multiplier == 0 || groups_or_multiplier > f.out_channels)) [[unlikely]]
    panic(fmt::format("groups({}) must be in 1..=O({})", groups_or_multiplier, f.out_channels));
  if (bias.ndim() != 1) [[unlikely]]
    panic(fmt::format("bias of rank {} where rank 1 is taken", bias.ndim()));
  // One check here covers all channels, so the 2-D loops index the bias and the vectors without
  // further tests.
  check_channel_lengths(f.vectors, bias.shape()[0], f.out_channels);
  f.x = subtract_zero_point_map(f.input, params);
  f.w = widen_filter(filter);
  f.dilated_h = dilated_kernel_size(f.kernel_h, window.dilation_h);
  f.dilated_w = dilated_kernel_size(f.kernel_w, window.dilation_w);
  return f;
}

}  // namespace

template <typename T>
nd::Array<T> quantized_conv2d(const ConvRequantParams& params, const nd::ArrayView<T>& input,
                              const nd::ArrayView<T>& filter, const nd::ArrayView<std::int32_t>& bias,
                              const Conv2dGeometry& geometry) {
  Conv2dFrame<T> f = conv2d_frame(Conv2dForm::Grouped, params, input, filter, bias, geometry, geometry.groups);
  // Only the shape is left to settle, and the frame's other members are not filled.
  if (f.output.is_empty()) return unbatched_output(std::move(f.output), input.ndim());
  // With 8 output channels and 2 groups, group_out is 4. Output channel 5 is then in group 1,
  // which reads input channels group_depth up to 2 * group_depth.
  const std::uint64_t group_depth = filter.shape()[3], group_out = f.out_channels / geometry.groups;
  const std::uint64_t in_h = f.input.shape()[1], in_w = f.input.shape()[2], depth = f.input.shape()[3];
  const nd::Array<std::int32_t>& x = f.x;
  const nd::Array<std::int32_t>& w = f.w;
  const ChannelParams& vectors = f.vectors;
  const auto& xs = x.strides();
  const auto& ws = w.strides();
  const SumOperandBounds bounds = operand_bounds(x, w, vectors.zero_points, bias, f.out_channels);
  // The argument is the number of products in one output element: a 3 by 3 kernel with group depth
  // 2 adds 18.
  const bool unchecked = bounds.sums_fit(f.kernel_h * f.kernel_w * group_depth);
  // Selects among three paths: 16-bit products when sums and factors both fit, unchecked 32-bit
  // sums when only the sums fit, and checked sums otherwise. An empty narrow.x tells the loop that
  // the first is not in use.
  const NarrowOperands narrow =
      unchecked && bounds.factors_fit_16_bits() ? narrow_operands(x, w, vectors.zero_points) : NarrowOperands{};
  // Asked once before the loops, so an untraced run pays one predictable branch per use.
  const bool traced = conv_trace_may_be_wanted();
  // `out` simply advances by one per element, which is right only while the loops nest in the
  // output's row-major order N, H, W, C.
  T* out = f.output.data_mut();
  for (std::uint64_t n = 0; n < f.batch; ++n)
    for (std::uint64_t oh = 0; oh < f.out_h; ++oh)
      for (std::uint64_t ow = 0; ow < f.out_w; ++ow)
        for (std::uint64_t oc = 0; oc < f.out_channels; ++oc, ++out) {
          const std::uint64_t g = oc / group_out;
          const std::int32_t zero_point = vectors.zero_points[oc];
          const std::int32_t bias_value = bias.data()[at_offset(oc, bias.strides()[0])];
          if (traced) [[unlikely]] {
            const ConvTracePosition position{
                oh * geometry.stride_h, f.dilated_h, ow * geometry.stride_w, f.dilated_w, oh, ow, oc};
            // The trace sees only the group's own channels: group 1 with depth 2 gets channels 2
            // and 3.
            const auto input_window = window_view(x, n, position, geometry.dilation_h, geometry.dilation_w)
                                          .slice_axis(2, nd::Slice(static_cast<std::int64_t>(g * group_depth),
                                                                   static_cast<std::int64_t>((g + 1) * group_depth)));
            const auto kernel = subtract_channel_zero_point(w.view().index_axis(0, oc), std::span(&zero_point, 1), 0);
            trace_conv_slice(params, ConvTraceGroup{g, group_depth}, position, input_window, kernel.view(), bias_value);
          }
          // The bias goes in before the products, so the checked path also notices an overflow
          // that the bias causes partway.
          std::int32_t acc = bias_value;
          if (!narrow.x.empty()) {
            // No partial sum can overflow: the order of the additions is free.
            for (std::uint64_t i = 0; i < f.kernel_h; ++i)
              for (std::uint64_t j = 0; j < f.kernel_w; ++j) {
                // Output row 2 with stride 2 and kernel row 1 with dilation 3 reads input row 2 *
                // 2 + 1 * 3 = 7.
                const std::uint64_t ih = oh * geometry.stride_h + i * geometry.dilation_h;
                const std::uint64_t iw = ow * geometry.stride_w + j * geometry.dilation_w;
                // Flat row-major indices into the packed copies. The weights there already have
                // their zero points removed, so none is passed.
                acc += dot_16(narrow.x.data() + ((n * in_h + ih) * in_w + iw) * depth + g * group_depth,
                              narrow.w.data() + ((oc * f.kernel_h + i) * f.kernel_w + j) * group_depth, group_depth);
              }
          } else {
            for (std::uint64_t i = 0; i < f.kernel_h; ++i)
              for (std::uint64_t j = 0; j < f.kernel_w; ++j) {
                // The widened arrays are addressed through their own strides, since they need not
                // be row-major as the packed copies are.
                const Taps taps{x.data() + at_offset(n, xs[0]) +
                                    at_offset(oh * geometry.stride_h + i * geometry.dilation_h, xs[1]) +
                                    at_offset(ow * geometry.stride_w + j * geometry.dilation_w, xs[2]) +
                                    at_offset(g * group_depth, xs[3]),
                                xs[3], w.data() + at_offset(oc, ws[0]) + at_offset(i, ws[1]) + at_offset(j, ws[2]),
                                ws[3], group_depth};
                // Reached with `unchecked` set when the sums fit but a factor may need more than
                // 16 bits.
                if (unchecked) {
                  acc = accumulate_unchecked(taps, zero_point, acc);
                } else if (!accumulate(taps, zero_point, acc))
                  throw ConvolutionError(fmt::format("overflow occurred during accumulation, bias: {}", bias_value));
              }
          }
          // The trace below receives this 32-bit value before it is saturated into the element
          // type.
          const std::int32_t q = requantize(acc, vectors, oc, params.output_zero_point);
          if (traced) [[unlikely]]
            trace_requant(acc, q, vectors, oc, params);
          *out = saturating_cast<T>(q);
        }
  return unbatched_output(std::move(f.output), input.ndim());
}

template <typename T>
nd::Array<T> quantized_depthwise_conv2d(const ConvRequantParams& params, const nd::ArrayView<T>& input,
                                        const nd::ArrayView<T>& filter, const nd::ArrayView<std::int32_t>& bias,
                                        const ConvWindow& window, std::uint64_t depth_multiplier) {
  Conv2dFrame<T> f = conv2d_frame(Conv2dForm::Depthwise, params, input, filter, bias, window, depth_multiplier);
  if (f.output.is_empty()) return unbatched_output(std::move(f.output), input.ndim());
  const std::uint64_t filter_channels = filter.shape()[2];
  const nd::Array<std::int32_t>& x = f.x;
  const nd::Array<std::int32_t>& w = f.w;
  const ChannelParams& vectors = f.vectors;
  const auto& xs = x.strides();
  const auto& ws = w.strides();
  // Each output channel reads a single input channel, so the products per element are the kernel
  // positions alone, with no depth factor.
  const bool unchecked =
      operand_bounds(x, w, vectors.zero_points, bias, f.out_channels).sums_fit(f.kernel_h * f.kernel_w);
  // The step between a row's taps. A 1-wide kernel takes none, whatever its
  // dilation; a wider one spans at most the input (conv_output_size), so its
  // step is an offset within the input.
  const std::int64_t tap_step =
      f.kernel_w > 1 ? mul_or_panic(xs[2], static_cast<std::int64_t>(window.dilation_w)) : xs[2];
  const bool traced = conv_trace_may_be_wanted();
  T* out = f.output.data_mut();
  for (std::uint64_t n = 0; n < f.batch; ++n)
    for (std::uint64_t oh = 0; oh < f.out_h; ++oh)
      for (std::uint64_t ow = 0; ow < f.out_w; ++ow)
        for (std::uint64_t oc = 0; oc < f.out_channels; ++oc, ++out) {
          // With a multiplier of 2, output channels 4 and 5 read input channel 2. The multiplier
          // cannot be 0 here, as the output would then have been empty.
          const std::uint64_t c = oc / depth_multiplier;
          // channel_params gives the multipliers a length of filter_channels, and
          // check_channel_lengths required that to reach the output channels, so the remainder
          // equals oc.
          const std::uint64_t cf = oc % filter_channels;
          const std::int32_t zero_point = vectors.zero_points[oc];
          const std::int32_t bias_value = bias.data()[at_offset(oc, bias.strides()[0])];
          if (traced) [[unlikely]] {
            const ConvTracePosition position{
                oh * window.stride_h, f.dilated_h, ow * window.stride_w, f.dilated_w, oh, ow, oc};
            // Fixing the channel leaves a [KH, KW] window, the same shape as the kernel slice
            // below.
            const auto input_window =
                window_view(x, n, position, window.dilation_h, window.dilation_w).index_axis(2, c);
            const auto kernel = subtract_channel_zero_point(w.view().index_axis(2, cf), std::span(&zero_point, 1), 0);
            trace_conv_slice(params, std::nullopt, position, input_window, kernel.view(), bias_value);
          }
          std::int32_t acc = bias_value;
          for (std::uint64_t i = 0; i < f.kernel_h; ++i) {
            // One run is a kernel row, stepping along the width with the channel fixed. The column
            // dilation is already in tap_step, so only the row dilation enters the start offset.
            const Taps taps{x.data() + at_offset(n, xs[0]) +
                                at_offset(oh * window.stride_h + i * window.dilation_h, xs[1]) +
                                at_offset(ow * window.stride_w, xs[2]) + at_offset(c, xs[3]),
                            tap_step, w.data() + at_offset(i, ws[0]) + at_offset(cf, ws[2]), ws[1], f.kernel_w};
            if (unchecked) {
              acc = accumulate_unchecked(taps, zero_point, acc);
            } else if (!accumulate(taps, zero_point, acc)) {
              throw ConvolutionError(fmt::format(
                  "an integer overflow occurred during the calculation of the dot product, bias: {}", bias_value));
            }
          }
          const std::int32_t q = requantize(acc, vectors, oc, params.output_zero_point);
          if (traced) [[unlikely]]
            trace_requant(acc, q, vectors, oc, params);
          *out = saturating_cast<T>(q);
        }
  return unbatched_output(std::move(f.output), input.ndim());
}

// Also known as quantized_conv_nd.
template <typename T>
nd::Array<T> quantized_conv(const ConvRequantParams& params, const nd::ArrayView<T>& input,
                            const nd::ArrayView<T>& weight, const nd::ArrayView<std::int32_t>& bias,
                            std::span<const std::uint64_t> strides, std::span<const std::uint64_t> dilations,
                            std::uint64_t groups) {
  check_general_conv_operands(input.shape(), weight.shape(), strides.size(), dilations.size(), groups);
  const std::size_t rank = input.ndim();
  const std::uint64_t group_depth = weight.shape()[rank - 1];
  // Must precede the division that gives group_out.
  if (groups == 0) [[unlikely]]
    panic(std::string(DIVIDE_BY_ZERO));
  const std::size_t spatial = rank - 2;
  const std::uint64_t out_channels = weight.shape()[0];
  const std::uint64_t group_out = out_channels / groups;
  const ChannelParams vectors = channel_params(params, out_channels);
  // The filter is [O, kernel extents, Cg], so the middle axes are the kernel's.
  const std::span<const std::uint64_t> kernel = weight.shape().span().subspan(1, spatial);
  const nd::Shape out_spatial = conv_output_shape(input.shape().span().subspan(1, spatial), kernel, strides, dilations);

  nd::Shape out_shape(rank, 0);
  out_shape[0] = input.shape()[0];
  for (std::size_t i = 0; i < spatial; ++i) out_shape[i + 1] = out_spatial[i];
  out_shape[rank - 1] = out_channels;
  nd::Array<T> output = nd::Array<T>::zeros(out_shape);
  // Nothing has been read from the bias or the vectors yet, so an empty output returns without the
  // per-channel stops of the loop.
  if (output.is_empty()) return output;

  const nd::Array<std::int32_t> x = subtract_zero_point_map(input, params);
  const nd::Array<std::int32_t> w = widen_filter(weight);
  const auto& xs = x.strides();
  const auto& ws = w.strides();
  // Offsets of every kernel position in row-major order, into X and W.
  std::vector<std::int64_t> tap_x;
  // Filled in step with tap_x: entry i of both belongs to the same kernel position.
  std::vector<std::int64_t> tap_w;
  // The do loop records a position before it tests for the next, so a kernel with a 0 extent has
  // to be kept out. Its outputs are then the requantized bias.
  if (std::all_of(kernel.begin(), kernel.end(), [](std::uint64_t k) { return k > 0; })) {
    std::vector<std::uint64_t> k(spatial, 0);
    do {
      std::int64_t xo = 0;
      std::int64_t wo = 0;
      for (std::size_t i = 0; i < spatial; ++i) {
        // For a 2 by 2 kernel, dilations of 1 and input strides of 12 and 3 over rows and columns,
        // tap_x becomes 0, 3, 12, 15.
        xo += at_offset(dilations[i] * k[i], xs[i + 1]);
        wo += at_offset(k[i], ws[i + 1]);
      }
      tap_x.push_back(xo);
      tap_w.push_back(wo);
    } while (next_row_major(k, kernel));
  }
  // A channel reads its filter zero point only when it has a product to add.
  const bool reads_zero_point = !tap_x.empty() && group_depth > 0;
  const std::uint64_t positions = nd::detail::len_of(out_spatial);
  // A bias of any rank but 1 counts as having no entries and stops at the first channel.
  const std::uint64_t bias_len = bias.ndim() == 1 ? bias.shape()[0] : 0;
  T* out = output.data_mut();
  std::vector<std::uint64_t> p(spatial, 0);
  for (std::uint64_t n = 0; n < out_shape[0]; ++n)
    for (std::uint64_t g = 0; g < groups; ++g)
      for (std::uint64_t oc = g * group_out; oc < (g + 1) * group_out; ++oc) {
        // These checks sit inside the loop so that stops and overflow errors come in channel
        // order: an overflow in channel 0 is thrown before a vector too short for channel 1 is
        // noticed.
        if (oc >= bias_len) [[unlikely]]
          panic_index_out_of_bounds(bias_len, oc);
        if (reads_zero_point && oc >= vectors.zero_points.len) [[unlikely]]
          panic_index_out_of_bounds(vectors.zero_points.len, oc);
        // The multipliers have no check of their own, because channel_params gives them a length
        // of out_channels in both of its cases.
        if (oc >= vectors.shifts.len) [[unlikely]]
          panic_index_out_of_bounds(vectors.shifts.len, oc);
        const std::int32_t bias_value = bias.data()[at_offset(oc, bias.strides()[0])];
        // The 0 takes part in no product, since without taps or group depth no weight is read.
        const std::int32_t zero_point = reads_zero_point ? vectors.zero_points[oc] : 0;
        std::fill(p.begin(), p.end(), 0);
        // `position` is the row-major index of `p`, and both advance together. `p` is reset for
        // each channel above.
        for (std::uint64_t position = 0; position < positions; ++position, next_row_major(p, out_spatial)) {
          // Start of the window: batch, the group's first channel, then stride times position on
          // each spatial axis. The precomputed tap offsets are added to it.
          std::int64_t window = at_offset(n, xs[0]) + at_offset(g * group_depth, xs[rank - 1]);
          for (std::size_t i = 0; i < spatial; ++i) window += at_offset(strides[i] * p[i], xs[i + 1]);
          std::int32_t acc = bias_value;
          // This form adds with checks throughout, in kernel order, so the first partial sum
          // outside 32 bits throws.
          for (std::size_t tap = 0; tap < tap_x.size(); ++tap) {
            const Taps taps{x.data() + window + tap_x[tap], xs[rank - 1], w.data() + at_offset(oc, ws[0]) + tap_w[tap],
                            ws[rank - 1], group_depth};
            if (!accumulate(taps, zero_point, acc))
              throw ConvolutionError(fmt::format("overflow occurred during accumulation, bias: {}", bias_value));
          }
          // Channels are the outer loop here, so elements are not written in sequence. With 4
          // positions and 3 channels, n = 1, position 2 and channel 1 go to (4 + 2) * 3 + 1 = 19.
          out[(n * positions + position) * out_channels + oc] =
              saturating_cast<T>(requantize(acc, vectors, oc, params.output_zero_point));
        }
      }
  return output;
}

// Builds all three forms for one element type. The definitions are in this source file, so other
// types do not link.
#define HALCYTE_QUANTIZED_CONV(T)                                                                                     \
  template nd::Array<T> quantized_conv2d<T>(const ConvRequantParams&, const nd::ArrayView<T>&,                        \
                                            const nd::ArrayView<T>&, const nd::ArrayView<std::int32_t>&,              \
                                            const Conv2dGeometry&);                                                   \
  template nd::Array<T> quantized_depthwise_conv2d<T>(const ConvRequantParams&, const nd::ArrayView<T>&,              \
                                                      const nd::ArrayView<T>&, const nd::ArrayView<std::int32_t>&,    \
                                                      const ConvWindow&, std::uint64_t);                              \
  template nd::Array<T> quantized_conv<T>(const ConvRequantParams&, const nd::ArrayView<T>&, const nd::ArrayView<T>&, \
                                          const nd::ArrayView<std::int32_t>&, std::span<const std::uint64_t>,         \
                                          std::span<const std::uint64_t>, std::uint64_t);
HALCYTE_QUANTIZED_CONV(std::uint8_t)
HALCYTE_QUANTIZED_CONV(std::int8_t)

}  // namespace halcyte
