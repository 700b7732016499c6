#include "executor/ops/conv/conv_transpose.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "executor/arm/error.hpp"
#include "executor/arm/plan.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/conv/conv_transpose_phases.hpp"
#include "executor/ops/conv/conv_weights.hpp"
#include "npu_alu/conv_error.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/sum_bound.hpp"

namespace halcyte {

namespace {

using namespace transpose_detail;
using U = unsigned __int128;

std::uint64_t clamped_to_64(U v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v); }

std::optional<ExecutorError> dilation_refusal(const Conv2dGeometry& g) {
  if (g.dilation_w == 1 && g.dilation_h == 1) return std::nullopt;
  return ExecutorError(
      fmt::format("TODO: transpose conv dilation HeightWidth {{ height: {}, width: {} }}", g.dilation_h, g.dilation_w));
}

// The positions y of [0, n) with y mod s below b (b <= s).
U residues_below(U n, U s, U b) { return n / s * b + std::min(n % s, b); }

// Over the phases of an axis, each phase's kept outputs times its taps, a
// phase without taps counting one (its outputs are one-tap sums): the
// phased form's taps along the axis, without a pass over the phases. The
// pairs of a kept output y and a tap r of its phase (r = y mod stride) are
// the stride's whole cycles of taps, each meeting every kept output once,
// and the taps of the last part cycle, each meeting the outputs of its
// residue.
U phased_axis_taps(const TransposeAxis& a) {
  const U s = a.stride, k = a.kernel, first = a.crop, end = U{a.crop} + a.kept;
  const U pairs = k / s * a.kept + residues_below(end, s, k % s) - residues_below(first, s, k % s);
  const U tapless = k >= s ? 0 : a.kept - (residues_below(end, s, k) - residues_below(first, s, k));
  return pairs + tapless;
}

TransposeAxis transpose_axis(std::uint64_t input, std::uint64_t kernel, std::uint64_t stride, std::uint64_t crop,
                             std::uint64_t kept) {
  TransposeAxis a{input, kernel, stride, crop, kept, 0, 0};
  if (kept == 0) return a;
  a.most_outputs = static_cast<std::uint64_t>((U{kept} + stride - 1) / stride);
  // Taps fall with the phase: the lowest phase present has the most. Kept
  // outputs of every phase, or a run that wraps past a stride, hold phase 0.
  const std::uint64_t start = crop % stride;
  const std::uint64_t lowest = kept >= stride || U{start} + kept > stride ? 0 : start;
  a.most_taps = phase_taps(kernel, stride, lowest);
  return a;
}

// One kept output row's (or column's) terms along its axis: kernel taps
// last, last - stride, ... (`count` of them) meeting input positions first,
// first + 1, ...: the order in which the spread form's flipped kernel meets
// them, its zero cells left out.
struct LandingTaps {
  std::uint64_t last_tap = 0, first_input = 0, count = 0;
};

LandingTaps landing_taps_at(const TransposeAxis& a, std::uint64_t k) {
  const U y = U{a.crop} + k;
  // The largest tap r <= min(kernel - 1, y) with r = y (mod stride), and
  // the least that still meets an input: y - r <= stride * (input - 1).
  const U top = std::min<U>(a.kernel - 1, y);
  const U skip = (a.stride - (y - top) % a.stride) % a.stride;
  if (skip > top) return {};
  const U last = top - skip;
  const U reach = U{a.stride} * (a.input - 1);
  const U least = y > reach ? y - reach : 0;
  if (last < least) return {};
  return {static_cast<std::uint64_t>(last), static_cast<std::uint64_t>((y - last) / a.stride),
          static_cast<std::uint64_t>((last - least) / a.stride + 1)};
}

std::vector<LandingTaps> landing_table(const TransposeAxis& a) {
  std::vector<LandingTaps> table(a.kept);
  for (std::uint64_t k = 0; k < a.kept; ++k) table[k] = landing_taps_at(a, k);
  return table;
}

// The channel's entries of the requantization vectors: its own where the
// multipliers are one per output channel, else entry 0 (as the arithmetic
// model reads them).
struct ChannelEntry {
  std::int32_t zero_point = 0, multiplier = 0;
  std::int8_t shift = 0;
};

ChannelEntry channel_entry(const ConvRequantParams& params, std::uint64_t out_channels, std::uint64_t oc) {
  const std::uint64_t at = params.multipliers.size() == out_channels ? oc : 0;
  return {params.filter_zero_points[at], params.multipliers[at], params.shifts[at]};
}

std::int32_t bias_at(const nd::ArrayView<std::int32_t>& bias, std::uint64_t oc) {
  return bias.data()[static_cast<std::int64_t>(oc) * bias.strides()[0]];
}

// Bounds on every output's operands: |x - z_in| at most `input_distance`,
// each kernel's weights about its channel's zero point, the biases.
template <typename T>
SumOperandBounds transpose_bounds(const ConvRequantParams& params, const nd::ArrayView<T>& raw,
                                  const nd::ArrayView<std::int32_t>& bias, std::uint64_t input_distance) {
  const std::uint64_t outputs = raw.shape()[0];
  SumOperandBounds bounds{input_distance, 0, 0};
  for (std::uint64_t o = 0; o < outputs; ++o) {
    const std::int64_t z = channel_entry(params, outputs, o).zero_point;
    nd::for_each(raw.index_axis(0, o), [&](T v) {
      const std::int64_t d = std::int64_t{v} - z;
      bounds.weight = std::max<std::uint64_t>(bounds.weight, static_cast<std::uint64_t>(d < 0 ? -d : d));
    });
    bounds.bias = std::max(bounds.bias, int32_magnitude(bias_at(bias, o)));
  }
  return bounds;
}

// One output's sum as the arithmetic model forms it: the bias, then each
// landing term (input minus its zero point, times weight minus the
// channel's), every addition checked where `Checked`. Without the checks
// the bound has proved that none leaves 32 bits, so the wrapping additions
// are exact.
template <bool Checked, typename T>
bool landing_sum(const T* x, const std::int64_t* xs, const T* w, const std::int64_t* ws, const LandingTaps& lr,
                 const LandingTaps& lc, std::uint64_t sh, std::uint64_t sw, std::uint64_t depth, std::int32_t z_in,
                 std::int32_t z_w, std::int32_t& acc) {
  for (std::uint64_t t = 0; t < lr.count; ++t) {
    const std::int64_t row_x = static_cast<std::int64_t>(lr.first_input + t) * xs[1];
    const std::int64_t row_w = static_cast<std::int64_t>(lr.last_tap - t * sh) * ws[1];
    for (std::uint64_t u = 0; u < lc.count; ++u) {
      const T* xp = x + row_x + static_cast<std::int64_t>(lc.first_input + u) * xs[2];
      const T* wp = w + row_w + static_cast<std::int64_t>(lc.last_tap - u * sw) * ws[2];
      for (std::uint64_t c = 0; c < depth; ++c) {
        const std::int32_t input = wrapping_sub(std::int32_t{xp[static_cast<std::int64_t>(c) * xs[3]]}, z_in);
        const std::int32_t weight = wrapping_sub(std::int32_t{wp[static_cast<std::int64_t>(c) * ws[3]]}, z_w);
        const std::int32_t product = wrapping_mul(input, weight);
        if constexpr (Checked) {
          if (__builtin_add_overflow(acc, product, &acc)) return false;
        } else {
          acc = wrapping_add(acc, product);
        }
      }
    }
  }
  return true;
}

// The kept outputs in row-major order, each from its landing terms in the
// spread form's order. Rows run in parallel; the first row that fails
// gives its error, and within a row the first output, channel and term,
// so the call fails as the model's walk over the kept outputs would.
template <typename T>
nd::Array<T> checked_transpose(const ConvRequantParams& params, const nd::ArrayView<T>& in, const nd::ArrayView<T>& raw,
                               const nd::ArrayView<std::int32_t>& bias, const TransposeRecord& r) {
  const std::vector<LandingTaps> rows = landing_table(r.rows), columns = landing_table(r.columns);
  const std::uint64_t oh = r.rows.kept, ow = r.columns.kept, outs = r.out_channels;
  nd::Array<T> out = nd::Array<T>::zeros(nd::Shape{r.batch, oh, ow, outs});
  const auto most = [](const std::vector<LandingTaps>& table) {
    std::uint64_t m = 0;
    for (const LandingTaps& l : table) m = std::max(m, l.count);
    return m;
  };
  // The values' own bound, which the landing terms alone may keep in 32
  // bits where the type's range and the whole kernel do not.
  T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::min();
  nd::for_each(in, [&](T v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  });
  const T seen[] = {lo, hi};
  const std::uint64_t distance = in.len() == 0 ? 0 : max_distance(std::span<const T>(seen), params.input_zero_point);
  const bool unchecked = transpose_bounds(params, raw, bias, distance)
                             .sums_fit(multiply_amounts({most(rows), most(columns), r.group_depth}));
  const std::uint64_t group_out = outs / r.groups;
  const std::int64_t* xs = in.strides().data();
  const std::int64_t* ws = raw.strides().data();
  T* dst = out.data_mut();
  parallel_rows_first_stop(r.batch * oh, 1, [&](std::uint64_t row) {
    const std::uint64_t n = row / oh;
    const LandingTaps& lr = rows[row % oh];
    T* to = dst + row * ow * outs;
    for (std::uint64_t x = 0; x < ow; ++x)
      for (std::uint64_t oc = 0; oc < outs; ++oc, ++to) {
        const ChannelEntry e = channel_entry(params, outs, oc);
        const std::int32_t b = bias_at(bias, oc);
        const T* xp = in.data() + static_cast<std::int64_t>(n) * xs[0] +
                      static_cast<std::int64_t>(oc / group_out * r.group_depth) * xs[3];
        const T* wp = raw.data() + static_cast<std::int64_t>(oc) * ws[0];
        std::int32_t acc = b;
        const bool fits = unchecked
                              ? landing_sum<false>(xp, xs, wp, ws, lr, columns[x], r.rows.stride, r.columns.stride,
                                                   r.group_depth, params.input_zero_point, e.zero_point, acc)
                              : landing_sum<true>(xp, xs, wp, ws, lr, columns[x], r.rows.stride, r.columns.stride,
                                                  r.group_depth, params.input_zero_point, e.zero_point, acc);
        if (!fits) throw ConvolutionError(fmt::format("overflow occurred during accumulation, bias: {}", b));
        *to = saturating_cast<T>(
            wrapping_add(multiply_by_quantized_multiplier(acc, e.multiplier, e.shift), params.output_zero_point));
      }
  });
  return out;
}

// The filter's zero point of each of `outs` output channels, as
// channel_entry reads them.
std::vector<std::int32_t> zero_points(const ConvRequantParams& params, std::uint64_t outs) {
  std::vector<std::int32_t> out(outs);
  for (std::uint64_t oc = 0; oc < outs; ++oc) out[oc] = channel_entry(params, outs, oc).zero_point;
  return out;
}

// Prepared weights that serve this call's geometry and zero points, or null.
const TransposeWeights* serving(const TransposeWeights* w, const ConvRequantParams& params, const TransposeRecord& r) {
  if (w == nullptr || !w->fit) return nullptr;
  const TransposeKernelGeometry g{r.out_channels, r.rows.kernel, r.columns.kernel, r.group_depth,
                                  r.groups,       r.rows.stride, r.columns.stride};
  return w->geometry == g && w->zero_points == zero_points(params, r.out_channels) ? w : nullptr;
}

}  // namespace

ArmRecord<TransposeRecord> transpose_record(const nd::Shape& input, const nd::Shape& filter, std::uint64_t bias_len,
                                            const TensorShape& output, const Padding& padding,
                                            const Conv2dGeometry& geometry, bool filter_copied) {
  using Refused = ArmRecord<TransposeRecord>;
  if (std::optional<ExecutorError> refusal = dilation_refusal(geometry)) return Refused::refused(*refusal);
  const std::uint64_t kh = filter[1], kw = filter[2], sh = geometry.stride_h, sw = geometry.stride_w;
  if (sh == 0 || sw == 0 || kh == 0 || kw == 0 || input[1] == 0 || input[2] == 0)
    return Refused::refused(
        ExecutorError(fmt::format("transposed convolution of input {} with a {}x{} kernel and stride {}x{}: every "
                                  "one should be at least 1",
                                  input, kh, kw, sh, sw)));
  const std::uint64_t full_h = clamped_to_64(U{sh} * (input[1] - 1) + kh),
                      full_w = clamped_to_64(U{sw} * (input[2] - 1) + kw);
  const std::optional<HeightWidth> kept = labeled_height_width(output);
  if (!kept)
    return Refused::refused(ExecutorError(fmt::format("transposed convolution output {} has no H and W", output)));
  if (U{padding.top} + kept->height > full_h || U{padding.left} + kept->width > full_w)
    return Refused::refused(
        ExecutorError(fmt::format("crop of {}x{} at ({}, {}) lies outside the full result of {}x{}", kept->height,
                                  kept->width, padding.top, padding.left, full_h, full_w)));
  const std::uint64_t out_channels = filter[0], depth = filter[3], groups = geometry.groups;
  if (U{depth} * groups != input[3])
    return Refused::refused(ConvolutionError(
        fmt::format("filter depth({}) should be equal to input group depth({} / {})", depth, input[3], groups)));
  if (groups == 0 || out_channels == 0 || out_channels % groups != 0)
    return Refused::refused(ExecutorError(
        fmt::format("output channels({}) should be a positive multiple of groups({})", out_channels, groups)));
  if (bias_len < out_channels)
    return Refused::refused(
        ExecutorError(fmt::format("bias length({}) is below output channels({})", bias_len, out_channels)));

  TransposeRecord r;
  r.batch = input[0];
  r.channels = input[3];
  r.rows = transpose_axis(input[1], kh, sh, padding.top, kept->height);
  r.columns = transpose_axis(input[2], kw, sw, padding.left, kept->width);
  r.out_channels = out_channels;
  r.group_depth = depth;
  r.groups = groups;
  r.border_h = r.rows.most_taps > 0 ? r.rows.most_taps - 1 : 0;
  r.border_w = r.columns.most_taps > 0 ? r.columns.most_taps - 1 : 0;
  r.results = multiply_amounts({r.batch, kept->height, kept->width, out_channels});
  const std::uint64_t per_output = multiply_amounts({r.batch, out_channels, depth});
  r.phased_work = multiply_amounts(
      {per_output, clamped_to_64(phased_axis_taps(r.rows)), clamped_to_64(phased_axis_taps(r.columns))});
  r.checked_work = multiply_amounts({per_output, landing_taps(kept->height, input[1], kh, sh, 1, padding.top),
                                     landing_taps(kept->width, input[2], kw, sw, 1, padding.left)});
  // One byte an element: the instances are of 8-bit types.
  const std::uint64_t filter_bytes = filter_copied ? multiply_amounts({out_channels, kh, kw, depth}) : 0;
  // The result array is the result itself where the output is laid out
  // N, H, W, C; otherwise the result is its copy in the output's order,
  // made once the form's own buffers are gone.
  const std::uint64_t result_copy = output.axis_map() == NHWC ? 0 : r.results;
  r.phased_scratch = std::max(
      add_amounts({phased_input_bytes(r), filter_bytes, weights_bytes(out_channels, kh, kw, depth, groups, sh, sw)}),
      result_copy);
  r.checked_scratch =
      std::max(multiply_amounts({add_amounts({kept->height, kept->width}), sizeof(LandingTaps)}), result_copy);
  return r;
}

template <typename T>
Buffer calculate_conv2d_transpose(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                  const Padding& padding, const Conv2dGeometry& geometry,
                                  const TransposeWeights* weights) {
  static_assert(sizeof(T) == 1, "the record counts a byte an element");
  if (std::optional<ExecutorError> refusal = dilation_refusal(geometry)) throw *refusal;
  const ConvRequantParams params = conv_requant_params(input, filter, output);
  const nd::ArrayView<T> in = nhwc_view<T>(input);
  // The zero point of the spread form's cells lies in T.
  (void)zero_point_as<T>(params.input_zero_point);
  // The filter's labels are read once, through its view: a filter without
  // them is an error of the file.
  const nd::ArrayView<T> raw = nhwc_view<T>(filter);
  const nd::ArrayView<std::int32_t> b = bias_view<std::int32_t>(bias);
  const ArmRecord<TransposeRecord> record = transpose_record(in.shape(), raw.shape(), b.shape()[0], output.shape,
                                                             padding, geometry, !raw.is_standard_layout());
  const TransposeRecord& r = record.get();
  const AxisMap order = output.shape.axis_map();
  if (r.results == 0)
    return nhwc_result_in_order(nd::Array<T>::zeros(nd::Shape{r.batch, r.rows.kept, r.columns.kept, r.out_channels}),
                                order);
  if (kernel_path() == KernelPath::Fast) {
    std::optional<TransposeWeights> made;
    const TransposeWeights* w = serving(weights, params, r);
    if (w == nullptr)
      w = &made.emplace(transposed_weights<T>(
          conv_fast_detail::RowMajor<T>(raw).view, zero_points(params, r.out_channels),
          conv_fast_detail::first_entries(b, r.out_channels), r.groups, r.rows.stride, r.columns.stride, kernel_isa()));
    if (w->fit)
      if (std::optional<nd::Array<T>> out = phased_transpose(params, in, *w, r)) {
        // The kernels made for this call are gone before the result's copy,
        // as the record counts them.
        made.reset();
        return nhwc_result_in_order(*std::move(out), order);
      }
  }
  return nhwc_result_in_order(checked_transpose(params, in, raw, b, r), order);
}

template <typename T>
std::shared_ptr<const TransposeWeights> prepare_conv2d_transpose_weights(const Tensor& input, const Tensor& filter,
                                                                         const Tensor& bias, const Tensor& output,
                                                                         const Conv2dGeometry& geometry) {
  if (dilation_refusal(geometry)) return nullptr;
  const ConvRequantParams params = conv_requant_params(input, filter, output);
  const nd::ArrayView<T> raw = nhwc_view<T>(filter);
  const nd::ArrayView<std::int32_t> b = bias_view<std::int32_t>(bias);
  // The sizes the record would refuse (the input's and the crop's are the
  // request's, held to the weights' geometry per call).
  const std::uint64_t outs = raw.shape()[0], groups = geometry.groups;
  if (groups == 0 || outs == 0 || outs % groups != 0 || b.shape()[0] < outs || geometry.stride_h == 0 ||
      geometry.stride_w == 0)
    return nullptr;
  TransposeWeights w = transposed_weights<T>(conv_fast_detail::RowMajor<T>(raw).view, zero_points(params, outs),
                                             conv_fast_detail::first_entries(b, outs), groups, geometry.stride_h,
                                             geometry.stride_w, kernel_best_isa());
  if (!w.fit) return nullptr;
  return std::make_shared<const TransposeWeights>(std::move(w));
}

#define HALCYTE_CONV_TRANSPOSE(T)                                                                                \
  template Buffer calculate_conv2d_transpose<T>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,      \
                                                const Padding&, const Conv2dGeometry&, const TransposeWeights*); \
  template std::shared_ptr<const TransposeWeights> prepare_conv2d_transpose_weights<T>(                          \
      const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Conv2dGeometry&);
HALCYTE_CONV_TRANSPOSE(std::uint8_t)
HALCYTE_CONV_TRANSPOSE(std::int8_t)
#undef HALCYTE_CONV_TRANSPOSE

}  // namespace halcyte
