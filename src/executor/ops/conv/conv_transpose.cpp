#include "executor/ops/conv/conv_transpose.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "executor/arm/error.hpp"
#include "executor/arm/plan.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/conv/conv_fast.hpp"
#include "executor/ops/conv/conv_weights.hpp"
#include "npu_alu/padding.hpp"
#include "npu_alu/quantized_conv.hpp"
#include "npu_alu/sum_bound.hpp"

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
  const U full_h = U{sh} * (input[1] - 1) + kh, full_w = U{sw} * (input[2] - 1) + kw;
  return {full_h > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(full_h),
          full_w > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(full_w)};
}

// The spread input the checked path makes, bounded before it is made.
void check_spread_cells(const nd::Shape& input, const Window2d& window) {
  const U padded_h = U{window.stride_h} * (input[1] - 1) + 2 * U{window.kernel_h} - 1;
  const U padded_w = U{window.stride_w} * (input[2] - 1) + 2 * U{window.kernel_w} - 1;
  const bool empty = input[0] == 0 || input[3] == 0;
  if (padded_h > MAX_PADDED_ELEMENTS || padded_w > MAX_PADDED_ELEMENTS ||
      (!empty && U{input[0]} * padded_h * padded_w * input[3] > MAX_PADDED_ELEMENTS))
    throw ExecutorError(
        fmt::format("transposed convolution of input {} spreads past {} cells", input, MAX_PADDED_ELEMENTS));
}

void check_crop(std::uint64_t top, std::uint64_t left, const HeightWidth& kept, const TransposeGeometry& full) {
  if (U{top} + kept.height > full.full_h || U{left} + kept.width > full.full_w)
    throw ExecutorError(fmt::format("crop of {}x{} at ({}, {}) lies outside the full result of {}x{}", kept.height,
                                    kept.width, top, left, full.full_h, full.full_w));
}

// The spread and bordered input against the input plus what the kept
// outputs' windows read: a stride the output does not need would spread the
// input over rows no kept output reads.
void check_spread(const nd::Shape& input, const Window2d& window, std::uint64_t filter_volume,
                  const HeightWidth& kept) {
  const std::uint64_t kh = window.kernel_h, kw = window.kernel_w, sh = window.stride_h, sw = window.stride_w;
  // Below MAX_PADDED_ELEMENTS cells (check_spread_cells): no product overflows.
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

// The phases of a transposed convolution over the kept outputs: output row
// Y = q * stride + i of input row q and kernel row i, so the rows of one
// phase Y mod stride take the kernel rows of that phase alone, and over them
// it is an ordinary convolution at stride 1 of the input padded by the
// phase's kernel rows less one, its kernel those rows flipped. Only the kept
// rows of each phase are computed, and no spread cell is multiplied.
struct TransposePhase {
  std::uint64_t phase = 0;
  std::uint64_t taps = 0;   // kernel rows (columns) of the phase
  std::uint64_t first = 0;  // the phase's first kept sub-output
  std::uint64_t count = 0;  // its kept sub-outputs
};

std::uint64_t phase_taps(std::uint64_t kernel, std::uint64_t stride, std::uint64_t ph) {
  return kernel > ph ? static_cast<std::uint64_t>((U{kernel} - ph + stride - 1) / stride) : 0;
}

// The phases that hold kept outputs, in order of phase; with a stride past
// the kept extent each kept output is a phase of its own.
std::vector<TransposePhase> transpose_phases(std::uint64_t kernel, std::uint64_t stride, std::uint64_t crop,
                                             std::uint64_t kept) {
  std::vector<TransposePhase> phases;
  if (kept < stride) {
    for (std::uint64_t k = 0; k < kept; ++k) {
      const U y = U{crop} + k;
      const auto ph = static_cast<std::uint64_t>(y % stride);
      phases.push_back({ph, phase_taps(kernel, stride, ph), static_cast<std::uint64_t>(y / stride), 1});
    }
    std::sort(phases.begin(), phases.end(),
              [](const TransposePhase& a, const TransposePhase& b) { return a.phase < b.phase; });
    return phases;
  }
  for (std::uint64_t ph = 0; ph < stride; ++ph) {
    TransposePhase p{ph, phase_taps(kernel, stride, ph), 0, 0};
    // Kept rows Y in [crop, crop + kept) with Y = ph + t * stride.
    const U lo = U{crop} > ph ? (U{crop} - ph + stride - 1) / stride : 0;
    const U end = U{crop} + kept;
    if (end > ph) {
      const U hi = (end - 1 - ph) / stride;
      if (hi >= lo) {
        p.first = static_cast<std::uint64_t>(lo);
        p.count = static_cast<std::uint64_t>(hi - lo + 1);
      }
    }
    phases.push_back(p);
  }
  return phases;
}

std::uint64_t most_taps(const std::vector<TransposePhase>& phases) {
  std::uint64_t most = 0;
  for (const TransposePhase& p : phases) most = std::max(most, p.taps);
  return most;
}

// The phase's kernel [O, Mh, Mw, Cg]: its rows and columns of `raw`
// [O, KH, KW, Cg], flipped.
template <typename T>
nd::Array<T> phase_kernel(const conv_fast_detail::RowMajor<T>& raw, const TransposePhase& ph, const TransposePhase& pw,
                          std::uint64_t sh, std::uint64_t sw) {
  const nd::Shape& s = raw.view.shape();
  const std::uint64_t kh = s[1], kw = s[2], depth = s[3];
  std::vector<T> out(s[0] * ph.taps * pw.taps * depth);
  T* to = out.data();
  for (std::uint64_t o = 0; o < s[0]; ++o)
    for (std::uint64_t u = 0; u < ph.taps; ++u)
      for (std::uint64_t v = 0; v < pw.taps; ++v, to += depth) {
        const std::uint64_t i = ph.phase + (ph.taps - 1 - u) * sh, j = pw.phase + (pw.taps - 1 - v) * sw;
        std::copy_n(raw.data() + ((o * kh + i) * kw + j) * depth, depth, to);
      }
  return nd::Array<T>::from_vec(nd::Shape{s[0], ph.taps, pw.taps, depth}, std::move(out));
}

// Whether no partial sum of any output can leave 32 bits, whatever the
// input: then the terms may be taken in any order and any number at once.
template <typename T>
bool transpose_sums_fit(const ConvRequantParams& params, const nd::ArrayView<T>& raw,
                        const nd::ArrayView<std::int32_t>& bias, std::uint64_t taps) {
  const std::uint64_t outputs = raw.shape()[0];
  if (outputs == 0 || bias.shape()[0] < outputs || params.filter_zero_points.empty()) return false;
  const bool per_channel = params.filter_zero_points.size() >= outputs;
  std::uint64_t weight = 0;
  for (std::uint64_t o = 0; o < outputs; ++o) {
    const std::int64_t z = params.filter_zero_points[per_channel ? o : 0];
    nd::for_each(raw.index_axis(0, o), [&](T v) {
      const std::int64_t d = std::int64_t{v} - z;
      weight = std::max<std::uint64_t>(weight, static_cast<std::uint64_t>(d < 0 ? -d : d));
    });
  }
  std::uint64_t largest_bias = 0;
  for (std::uint64_t o = 0; o < outputs; ++o) largest_bias = std::max(largest_bias, int32_magnitude(bias.at({o})));
  const T ends[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
  return SumOperandBounds{max_distance(std::span<const T>(ends), params.input_zero_point), weight, largest_bias}
      .sums_fit(taps);
}

// The kept outputs phase by phase, each phase a convolution at stride 1 on
// the fast kernels. Every sum fits 32 bits (transpose_sums_fit), so each
// output's terms, the same as the spread input's but for its zero cells,
// give its bits.
template <typename T>
nd::Array<T> phased_transpose(const ConvRequantParams& params, const nd::ArrayView<T>& in, T fill,
                              const nd::ArrayView<T>& raw, const nd::ArrayView<std::int32_t>& bias,
                              const Window2d& window, std::uint64_t groups, const Padding& crop,
                              const HeightWidth& kept) {
  const std::uint64_t sh = window.stride_h, sw = window.stride_w;
  const std::vector<TransposePhase> rows = transpose_phases(window.kernel_h, sh, crop.top, kept.height);
  const std::vector<TransposePhase> columns = transpose_phases(window.kernel_w, sw, crop.left, kept.width);
  const std::uint64_t most_h = most_taps(rows), most_w = most_taps(columns);
  const std::uint64_t border_h = most_h > 0 ? most_h - 1 : 0, border_w = most_w > 0 ? most_w - 1 : 0;
  const nd::Array<T> padded = pad_nhwc<T>(in, Padding{border_h, border_w, border_h, border_w}, fill);
  const std::uint64_t batch = in.shape()[0], out_channels = raw.shape()[0];
  const conv_fast_detail::RowMajor<T> kernels(raw);
  nd::Array<T> out = nd::Array<T>::zeros(nd::Shape{batch, kept.height, kept.width, out_channels});
  T* dst = out.data_mut();
  for (const TransposePhase& ph : rows) {
    if (ph.count == 0) continue;
    for (const TransposePhase& pw : columns) {
      if (pw.count == 0) continue;
      nd::Array<T> part;
      if (ph.taps == 0 || pw.taps == 0) {
        // No kernel tap reaches these outputs: each is its bias, requantized,
        // as a one-tap sum over zero-point cells gives it.
        const nd::Array<T> cells = nd::Array<T>::from_elem(nd::Shape{batch, ph.count, pw.count, in.shape()[3]}, fill);
        const auto one_tap = raw.slice_axis(1, nd::Slice(0, 1)).slice_axis(2, nd::Slice(0, 1));
        part = quantized_conv2d_fast<T>(params, cells.view(), one_tap, bias, Conv2dGeometry{{}, groups}, nullptr);
      } else {
        // Row t of the phase reads padded rows from t + most - taps on.
        const auto first_row = static_cast<std::int64_t>(ph.first + (most_h - ph.taps));
        const auto first_column = static_cast<std::int64_t>(pw.first + (most_w - pw.taps));
        const auto window_in =
            padded.view()
                .slice_axis(1, nd::Slice(first_row, first_row + static_cast<std::int64_t>(ph.count + ph.taps - 1)))
                .slice_axis(2,
                            nd::Slice(first_column, first_column + static_cast<std::int64_t>(pw.count + pw.taps - 1)));
        const nd::Array<T> kernel = phase_kernel(kernels, ph, pw, sh, sw);
        part = quantized_conv2d_fast<T>(params, window_in, kernel.view(), bias, Conv2dGeometry{{}, groups}, nullptr);
      }
      const nd::Array<T> dense = part.as_standard_layout();
      const T* src = dense.data();
      for (std::uint64_t n = 0; n < batch; ++n)
        for (std::uint64_t t = 0; t < ph.count; ++t) {
          const std::uint64_t y = ph.phase + (ph.first + t) * sh - crop.top;
          for (std::uint64_t u = 0; u < pw.count; ++u) {
            const std::uint64_t x = pw.phase + (pw.first + u) * sw - crop.left;
            std::copy_n(src + ((n * ph.count + t) * pw.count + u) * out_channels, out_channels,
                        dst + ((n * kept.height + y) * kept.width + x) * out_channels);
          }
        }
    }
  }
  return out;
}

}  // namespace

TransposePlan transpose_plan(const nd::Shape& input, std::uint64_t kh, std::uint64_t kw, const HeightWidth& stride,
                             const Padding& crop, const HeightWidth& kept, std::uint64_t out_channels,
                             std::uint64_t channel_taps) {
  TransposePlan plan;
  if (input.size() != 4 || stride.height == 0 || stride.width == 0) return plan;
  const std::vector<TransposePhase> rows = transpose_phases(kh, stride.height, crop.top, kept.height);
  const std::vector<TransposePhase> columns = transpose_phases(kw, stride.width, crop.left, kept.width);
  std::uint64_t work = 0;
  for (const TransposePhase& ph : rows)
    for (const TransposePhase& pw : columns)
      work = add_amounts({work, multiply_amounts({ph.count, pw.count, std::max<std::uint64_t>(ph.taps, 1),
                                                  std::max<std::uint64_t>(pw.taps, 1)})});
  plan.work = multiply_amounts({input[0], out_channels, channel_taps, work});
  const std::uint64_t border_h = most_taps(rows) > 0 ? most_taps(rows) - 1 : 0;
  const std::uint64_t border_w = most_taps(columns) > 0 ? most_taps(columns) - 1 : 0;
  plan.padded_cells = multiply_amounts(
      {input[0], add_amounts({input[1], border_h, border_h}), add_amounts({input[2], border_w, border_w}), input[3]});
  return plan;
}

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
  const std::optional<HeightWidth> kept = labeled_height_width(output.shape);
  if (!kept) throw ExecutorError(fmt::format("transposed convolution output {} has no H and W", output.shape));
  const std::uint64_t top = padding.top, left = padding.left;
  check_crop(top, left, *kept, full);
  const nd::ArrayView<std::int32_t> b = bias_view<std::int32_t>(bias);
  const std::uint64_t out_channels = raw_kernels.shape()[0], group_depth = raw_kernels.shape()[3];
  const bool grouped = U{group_depth} * groups == in.shape()[3];
  if (grouped) {
    if (groups == 0 || out_channels == 0 || out_channels % groups != 0)
      throw ExecutorError(
          fmt::format("output channels({}) should be a positive multiple of groups({})", out_channels, groups));
    if (b.shape()[0] < out_channels)
      throw ExecutorError(fmt::format("bias length({}) is below output channels({})", b.shape()[0], out_channels));
  }
  if (kernel_path() == KernelPath::Fast && grouped &&
      transpose_sums_fit(params, raw_kernels, b, multiply_amounts({kh, kw, group_depth})))
    return nhwc_result_in_order(phased_transpose(params, in, fill, raw_kernels, b, window, groups, padding, *kept),
                                output.shape.axis_map());
  // Sums that may leave 32 bits are checked term by term in the order of the
  // spread input's convolution, which decides the first that does.
  check_spread_cells(in.shape(), window);
  check_spread(in.shape(), window, filter.shape.volume(), *kept);
  const std::array<T, 1> fills{fill};
  const nd::Array<T> spread = dilate_height_width<T>(in, window.stride_h, window.stride_w, fills);
  const auto k_h = static_cast<std::int64_t>(kh) - 1, k_w = static_cast<std::int64_t>(kw) - 1;
  const nd::Array<T> padded = pad_height_width<T>(spread.view(), k_h, k_h, k_w, k_w, fill);
  const nd::Array<T> kernels = flipped_kernels(raw_kernels);
  const std::uint64_t oh = kept->height, ow = kept->width;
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
