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
#include "executor/ops/conv/conv_fast.hpp"
#include "executor/ops/conv/conv_weights.hpp"
#include "npu_alu/conv_error.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/sum_bound.hpp"

namespace halcyte {

namespace {

using U = unsigned __int128;

std::uint64_t clamped_to_64(U v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v); }

std::optional<ExecutorError> dilation_refusal(const Conv2dGeometry& g) {
  if (g.dilation_w == 1 && g.dilation_h == 1) return std::nullopt;
  return ExecutorError(
      fmt::format("TODO: transpose conv dilation HeightWidth {{ height: {}, width: {} }}", g.dilation_h, g.dilation_w));
}

// The kernel taps of phase `ph`: ph, ph + stride, ... below `kernel`.
std::uint64_t phase_taps(std::uint64_t kernel, std::uint64_t stride, std::uint64_t ph) {
  return kernel > ph ? static_cast<std::uint64_t>((U{kernel} - ph + stride - 1) / stride) : 0;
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

// Bytes of one phase's convolution on the fast kernels, bounded over every
// phase by the most outputs and taps a phase has: its window of the
// bordered input in row-major order and zero-centred in 32 bits, its
// kernels as taken out of the filter, zero-centred and laid out for the
// kernel's lanes, and its sums, requantized result and row-major copy.
constexpr std::uint64_t WINDOW_BYTES_PER_CELL = 1 + 4;
constexpr std::uint64_t KERNEL_BYTES_PER_TAP = 1 + 4 + 4;
constexpr std::uint64_t SUM_BYTES_PER_OUTPUT = 4 + 1 + 1;

std::uint64_t phase_scratch(const TransposeRecord& r) {
  const std::uint64_t taps_h = std::max<std::uint64_t>(r.rows.most_taps, 1);
  const std::uint64_t taps_w = std::max<std::uint64_t>(r.columns.most_taps, 1);
  const std::uint64_t window =
      multiply_amounts({r.batch, add_amounts({r.rows.most_outputs, taps_h}),
                        add_amounts({r.columns.most_outputs, taps_w}), r.channels, WINDOW_BYTES_PER_CELL});
  const std::uint64_t kernels = multiply_amounts({r.out_channels, taps_h, taps_w, r.group_depth, KERNEL_BYTES_PER_TAP});
  const std::uint64_t sums =
      multiply_amounts({r.batch, r.rows.most_outputs, r.columns.most_outputs, r.out_channels, SUM_BYTES_PER_OUTPUT});
  return add_amounts({window, kernels, sums});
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

// The phases of one axis that hold kept outputs, in order of phase; with a
// stride past the kept extent each kept output is a phase of its own.
// Output Y = q * stride + i of input q and kernel tap i, so the outputs of
// one phase Y mod stride take the kernel taps of that phase alone, and over
// them it is an ordinary convolution at stride 1 of the input bordered by
// the phase's taps less one, its kernel those taps flipped.
struct TransposePhase {
  std::uint64_t phase = 0;
  std::uint64_t taps = 0;   // kernel rows (columns) of the phase
  std::uint64_t first = 0;  // the phase's first kept sub-output
  std::uint64_t count = 0;  // its kept sub-outputs
};

std::vector<TransposePhase> transpose_phases(const TransposeAxis& a) {
  const std::uint64_t kernel = a.kernel, stride = a.stride, crop = a.crop, kept = a.kept;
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

// Whether no partial sum of any output can leave 32 bits, whatever the
// input: then the terms may be taken in any order and any number at once.
template <typename T>
bool transpose_sums_fit(const ConvRequantParams& params, const nd::ArrayView<T>& raw,
                        const nd::ArrayView<std::int32_t>& bias, std::uint64_t taps) {
  const T ends[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
  return transpose_bounds(params, raw, bias, max_distance(std::span<const T>(ends), params.input_zero_point))
      .sums_fit(taps);
}

// The kept outputs phase by phase, each phase a convolution at stride 1 on
// the fast kernels. Every sum fits 32 bits (transpose_sums_fit), so each
// output's terms, the same as the spread input's but for its zero cells,
// give its bits.
template <typename T>
nd::Array<T> phased_transpose(const ConvRequantParams& params, const nd::ArrayView<T>& in, T fill,
                              const nd::ArrayView<T>& raw, const nd::ArrayView<std::int32_t>& bias,
                              const TransposeRecord& r) {
  const std::uint64_t sh = r.rows.stride, sw = r.columns.stride, oh = r.rows.kept, ow = r.columns.kept;
  const std::vector<TransposePhase> rows = transpose_phases(r.rows), columns = transpose_phases(r.columns);
  const nd::Array<T> padded = pad_nhwc<T>(in, Padding{r.border_h, r.border_w, r.border_h, r.border_w}, fill);
  const conv_fast_detail::RowMajor<T> kernels(raw);
  const Conv2dGeometry stride_one{{}, r.groups};
  nd::Array<T> out = nd::Array<T>::zeros(nd::Shape{r.batch, oh, ow, r.out_channels});
  T* dst = out.data_mut();
  for (const TransposePhase& ph : rows) {
    if (ph.count == 0) continue;
    for (const TransposePhase& pw : columns) {
      if (pw.count == 0) continue;
      nd::Array<T> part;
      if (ph.taps == 0 || pw.taps == 0) {
        // No kernel tap reaches these outputs: each is its bias, requantized,
        // as a one-tap sum over zero-point cells gives it.
        const nd::Array<T> cells = nd::Array<T>::from_elem(nd::Shape{r.batch, ph.count, pw.count, r.channels}, fill);
        const auto one_tap = raw.slice_axis(1, nd::Slice(0, 1)).slice_axis(2, nd::Slice(0, 1));
        part = quantized_conv2d_fast<T>(params, cells.view(), one_tap, bias, stride_one, nullptr);
      } else {
        // Row t of the phase reads bordered rows from t + most - taps on.
        const auto first_row = static_cast<std::int64_t>(ph.first + (r.rows.most_taps - ph.taps));
        const auto first_column = static_cast<std::int64_t>(pw.first + (r.columns.most_taps - pw.taps));
        const auto window_in =
            padded.view()
                .slice_axis(1, nd::Slice(first_row, first_row + static_cast<std::int64_t>(ph.count + ph.taps - 1)))
                .slice_axis(2,
                            nd::Slice(first_column, first_column + static_cast<std::int64_t>(pw.count + pw.taps - 1)));
        const nd::Array<T> kernel = phase_kernel(kernels, ph, pw, sh, sw);
        part = quantized_conv2d_fast<T>(params, window_in, kernel.view(), bias, stride_one, nullptr);
      }
      const nd::Array<T> dense = part.as_standard_layout();
      const T* src = dense.data();
      for (std::uint64_t n = 0; n < r.batch; ++n)
        for (std::uint64_t t = 0; t < ph.count; ++t) {
          const std::uint64_t y = ph.phase + (ph.first + t) * sh - r.rows.crop;
          for (std::uint64_t u = 0; u < pw.count; ++u) {
            const std::uint64_t x = pw.phase + (pw.first + u) * sw - r.columns.crop;
            std::copy_n(src + ((n * ph.count + t) * pw.count + u) * r.out_channels, r.out_channels,
                        dst + ((n * oh + y) * ow + x) * r.out_channels);
          }
        }
    }
  }
  return out;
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
  const std::uint64_t bordered = multiply_amounts({r.batch, add_amounts({input[1], r.border_h, r.border_h}),
                                                   add_amounts({input[2], r.border_w, r.border_w}), r.channels});
  const std::uint64_t filter_bytes = filter_copied ? multiply_amounts({out_channels, kh, kw, depth}) : 0;
  // The result array is the result itself where the output is laid out
  // N, H, W, C; otherwise the result is its copy in the output's order,
  // made once the form's own buffers are gone.
  const std::uint64_t result_copy = output.axis_map() == NHWC ? 0 : r.results;
  r.phased_scratch = std::max(add_amounts({bordered, filter_bytes, phase_scratch(r)}), result_copy);
  r.checked_scratch =
      std::max(multiply_amounts({add_amounts({kept->height, kept->width}), sizeof(LandingTaps)}), result_copy);
  return r;
}

template <typename T>
Buffer calculate_conv2d_transpose(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                  const Padding& padding, const Conv2dGeometry& geometry) {
  static_assert(sizeof(T) == 1, "the record counts a byte an element");
  if (std::optional<ExecutorError> refusal = dilation_refusal(geometry)) throw *refusal;
  const ConvRequantParams params = conv_requant_params(input, filter, output);
  const nd::ArrayView<T> in = nhwc_view<T>(input);
  const T fill = zero_point_as<T>(params.input_zero_point);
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
  if (kernel_path() == KernelPath::Fast &&
      transpose_sums_fit(params, raw, b, multiply_amounts({r.rows.kernel, r.columns.kernel, r.group_depth})))
    return nhwc_result_in_order(phased_transpose(params, in, fill, raw, b, r), order);
  return nhwc_result_in_order(checked_transpose(params, in, raw, b, r), order);
}

template Buffer calculate_conv2d_transpose<std::uint8_t>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                                         const Padding&, const Conv2dGeometry&);
template Buffer calculate_conv2d_transpose<std::int8_t>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                                                        const Padding&, const Conv2dGeometry&);

}  // namespace halcyte
