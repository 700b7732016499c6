#include "executor/ops/conv/conv_fast.hpp"

#include <immintrin.h>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/small_types.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/conv/conv_requant.hpp"
#include "executor/ops/conv/conv_requant_avx512.hpp"
#include "npu_alu/bf16_rounding.hpp"
#include "npu_alu/conv_trace.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/float_conv.hpp"
#include "npu_alu/quantized_conv.hpp"
#include "npu_alu/shape.hpp"
#include "npu_alu/sum_bound.hpp"
#include "npu_alu/widening.hpp"
#include "npu_utils/einsum_engine.hpp"

namespace halcyte {

namespace {

// Output elements per item of the element loops.
constexpr std::uint64_t ROWS_PER_ITEM = 4;

float widen(bf16 x) { return std::bit_cast<float>(static_cast<std::uint32_t>(x.bits) << 16); }
bool is_zero(bf16 x) { return (x.bits & 0x7fffu) == 0; }

// The bf16 convolution term: widened exactly, the product and the sum each
// rounded back; a zero factor's term leaves the sum as it was.
struct Bf16ConvStep {
  using lhs_type = bf16;
  using rhs_type = bf16;
  using result_type = bf16;
  bf16 operator()(bf16 acc, bf16 x, bf16 w) const {
    if (is_zero(x) || is_zero(w)) return acc;
    return bf16_keeping_subnormals(widen(acc) + widen(bf16_keeping_subnormals(widen(x) * widen(w))));
  }
};

bool is_signalling_nan(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  return (bits & 0x7fffffffu) > 0x7f800000u && (bits & 0x00400000u) == 0;
}

// The operands of one grouped 2-D convolution as an einsum: the padded input
// seen in place as [N, OH, OW, G, KH, KW, Cg] (no window is copied), the
// kernels as [G, Og, KH, KW, Cg], the result [N, OH, OW, G, Og]; kernel
// row, column and channel are contracted in that order.
struct ConvShape {
  std::uint64_t batch, out_h, out_w, groups, group_out, kh, kw, group_depth;
  std::uint64_t sh, sw, dh, dw;
  std::uint64_t out_channels() const { return groups * group_out; }
};

}  // namespace

// The layouts that ConvWeights holds, named so that it may hold them.
namespace conv_weights_detail {

// The part of a convolution's geometry that its kernels' layouts depend on.
struct KernelGeometry {
  std::uint64_t groups, group_out, kh, kw, group_depth;
  std::uint64_t out_channels() const { return groups * group_out; }
  bool operator==(const KernelGeometry&) const = default;
};

// Output positions from which the kernels are laid out anew (see
// contract_conv).
constexpr std::uint64_t MANY_ROWS = 1024;

// Pixels of an element loop (start values, zero-centred input) that one
// item of the pool takes.
constexpr std::uint64_t PIXELS_PER_ITEM = 64;

enum : std::uint64_t { L_N, L_OH, L_OW, L_G, L_O, L_KH, L_KW, L_C };

// A view in row-major order: the argument itself when it is, else a copy.
// Moves, never copies: the view may point into `copy`.
template <typename E>
struct RowMajor {
  nd::Array<E> copy;
  nd::ArrayView<E> view;
  explicit RowMajor(const nd::ArrayView<E>& v) : view(v) {
    if (!v.is_standard_layout()) {
      copy = v.as_standard_layout();
      view = copy.view();
    }
  }
  // A row-major copy of its own, for weights that outlive `v`'s memory.
  static RowMajor owned(const nd::ArrayView<E>& v) {
    RowMajor r(v);
    if (r.copy.len() == 0 && v.len() != 0) {
      r.copy = v.as_standard_layout();
      r.view = r.copy.view();
    }
    return r;
  }
  RowMajor(RowMajor&&) noexcept = default;
  RowMajor& operator=(RowMajor&&) noexcept = default;
  const E* data() const { return view.data(); }
  std::uint64_t len() const { return view.len(); }
  const nd::Shape& shape() const { return view.shape(); }
  const nd::Strides& strides() const { return view.strides(); }
};

// What the float path derives from the filter and bias alone.
template <typename T>
struct FloatWeights {
  KernelGeometry geometry;
  std::vector<T> bias;  // the first entry of each output channel
  // f32: a signalling NaN bias, which adding -0.0 for a skipped term would
  // quieten: the plain loop's case.
  bool signalling_bias = false;
  RowMajor<T> kernels;
  bool vanish = false;      // f32: zero_terms_vanish
  std::vector<T> adjacent;  // channels_last_kernels; made ahead only
  // One group: the kernels as the engine's column panels of `ready_nr`
  // columns (einsum_detail::pack_ready_columns); made ahead only.
  std::vector<T> ready;
  std::uint64_t ready_nr = 0;
};

// The unchecked 16-bit path's operands that come from the weights.
struct NarrowWeights {
  nd::Array<std::int16_t> kernels;  // see NarrowJob::w
  std::vector<std::int32_t> bias;   // [blocks * NARROW_OUTPUTS]
};

// The unchecked 8-bit dot-product path's operands that come from the
// weights, in blocks of DOT_LANES * vectors output channels.
struct DotWeights {
  std::uint64_t vectors = 0;       // vectors of 16 output channels in a block, 1 to 4
  nd::Array<std::int8_t> kernels;  // see DotJob::w
  std::vector<std::int32_t> bias;  // [blocks * 16 * vectors]
  std::vector<std::int32_t> sums;  // the sum of each output channel's weights, wrapping
  // Where the centred weights do not fit 8 bits, the weights are the codes
  // as signed bytes and these their zero points on the same scale; else
  // empty, the weights centred.
  std::vector<std::int32_t> zeros;
};

// What the quantized path derives from the filter, its zero points and the
// bias alone.
struct QuantizedWeights {
  KernelGeometry geometry{};
  std::vector<std::int32_t> zero_points;  // the filter's, one per output channel
  // Whether every weight minus its zero point fits 32 bits; else the
  // checked loop's case, and nothing below is made.
  bool centred_fit = false;
  nd::Array<std::int32_t> centred;  // [O, KH, KW, Cg]
  std::vector<std::int32_t> bias;   // the first entry of each output channel
  std::uint64_t max_weight = 0, max_bias = 0;
  std::vector<std::int32_t> adjacent;   // channels_last_kernels of centred; made ahead only
  std::optional<NarrowWeights> narrow;  // made ahead only, where the weights allow the path
  bool bytes_fit = false;               // every centred weight fits 8 signed bits
  std::optional<DotWeights> dot;        // made ahead only, where the weights and the CPU allow the path
};

}  // namespace conv_weights_detail

template <typename T>
struct ConvWeights : std::conditional_t<std::is_same_v<T, float> || std::is_same_v<T, bf16>,
                                        conv_weights_detail::FloatWeights<T>, conv_weights_detail::QuantizedWeights> {
  using Base = std::conditional_t<std::is_same_v<T, float> || std::is_same_v<T, bf16>,
                                  conv_weights_detail::FloatWeights<T>, conv_weights_detail::QuantizedWeights>;
  explicit ConvWeights(Base base) : Base(std::move(base)) {}
};

namespace {

using namespace conv_weights_detail;

KernelGeometry kernel_geometry(const ConvShape& s) { return {s.groups, s.group_out, s.kh, s.kw, s.group_depth}; }

// The kernels [G * Og, KH, KW, Cg] (row-major) laid out as [G, KH, KW, Cg,
// Og]: the output channels, along which the engine's columns run, adjacent.

template <typename W, typename E = std::remove_cvref_t<decltype(*std::declval<const W&>().data())>>
std::vector<E> channels_last_kernels(const W& w, const KernelGeometry& s) {
  std::vector<E> out(w.len());
  const std::uint64_t taps = s.kh * s.kw * s.group_depth;
  const E* src = w.data();
  // In tiles, so that neither side strides through memory element by
  // element; a tile of taps of one group per item.
  constexpr std::uint64_t TILE = 32;
  const std::uint64_t tiles = (taps + TILE - 1) / TILE;
  try_parallel_for(s.groups * tiles, [&](std::uint64_t item) {
    const std::uint64_t g = item / tiles, t0 = item % tiles * TILE;
    for (std::uint64_t o0 = 0; o0 < s.group_out; o0 += TILE)
      for (std::uint64_t o = o0; o < std::min(o0 + TILE, s.group_out); ++o)
        for (std::uint64_t t = t0; t < std::min(t0 + TILE, taps); ++t)
          out[(g * taps + t) * s.group_out + o] = src[(g * s.group_out + o) * taps + t];
  });
  return out;
}

template <typename X, typename E>
Einsum<E> conv_einsum(const X& x, const nd::ArrayView<E>& kernels, const ConvShape& s) {
  const auto& xs = x.strides();
  const auto stride = [](std::uint64_t step, std::int64_t unit) { return static_cast<std::int64_t>(step) * unit; };
  const nd::Shape window_shape{s.batch, s.out_h, s.out_w, s.groups, s.kh, s.kw, s.group_depth};
  const nd::Strides window_strides{xs[0],
                                   stride(s.sh, xs[1]),
                                   stride(s.sw, xs[2]),
                                   stride(s.group_depth, xs[3]),
                                   stride(s.dh, xs[1]),
                                   stride(s.dw, xs[2]),
                                   xs[3]};
  const auto windows = nd::ArrayView<E>::from_data(std::span(x.data(), x.len()), window_shape, window_strides);
  return Einsum<E>(EinsumOperand<E>(windows, {L_N, L_OH, L_OW, L_G, L_KH, L_KW, L_C}),
                   EinsumOperand<E>(kernels, {L_G, L_O, L_KH, L_KW, L_C}), {L_N, L_OH, L_OW, L_G, L_O})
      .with_contraction_order({L_KH, L_KW, L_C});
}

// The convolution from the bias of each output channel. `laid_out`, when
// not empty, is channels_last_kernels of `w` (made ahead, or where the
// kernels lie so); `ready`, when given, the engine's panels of `w`.
template <typename X, typename W, typename Step>
nd::Array<typename Step::result_type> contract_conv(
    const X& x, const W& w, const std::vector<typename Step::result_type>& bias, const ConvShape& s, const Step& step,
    std::span<const std::remove_cvref_t<decltype(*std::declval<const X&>().data())>> laid_out = {},
    const einsum_detail::ReadyColumns& ready = {}) {
  using C = typename Step::result_type;
  using E = std::remove_cvref_t<decltype(*x.data())>;
  // The engine packs the kernels for every block of output rows it runs:
  // with many rows, one copy with the output channels adjacent (its columns)
  // costs less than gathering them each time; with few, the copy costs
  // more, unless it was made ahead.
  const nd::Shape shape{s.groups, s.group_out, s.kh, s.kw, s.group_depth};
  std::vector<E> adjacent;
  nd::ArrayView<E> kernels = nd::ArrayView<E>::from_data(std::span(w.data(), w.len()), shape);
  if (ready.panels != nullptr) {
    laid_out = {};
  } else if (laid_out.empty() && s.batch * s.out_h * s.out_w >= MANY_ROWS) {
    adjacent = channels_last_kernels(w, kernel_geometry(s));
    laid_out = adjacent;
  }
  if (!laid_out.empty()) {
    const auto og = static_cast<std::int64_t>(s.group_out);
    const auto per_tap = static_cast<std::int64_t>(s.group_depth) * og;
    const auto per_row = static_cast<std::int64_t>(s.kw) * per_tap;
    kernels = nd::ArrayView<E>::from_data(
        laid_out, shape, nd::Strides{static_cast<std::int64_t>(s.kh) * per_row, 1, per_row, per_tap, og});
  }
  // The engine's own start values (einsum_contract_from) would be laid out
  // by the calling thread alone, and its result reshaped by a copy; here
  // the pool lays them out, touching the fresh pages where they are used,
  // and the result is written in its final shape ([N, OH, OW, G, Og] and
  // [N, OH, OW, G * Og] are the same row-major elements).
  const einsum_detail::Prepared<E, E> prepared = einsum_detail::prepare(conv_einsum(x, kernels, s));
  const nd::Shape out_shape{s.batch, s.out_h, s.out_w, s.out_channels()};
  nd::Array<C> out = nd::Array<C>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(out_shape, sizeof(C))), out_shape);
  C* dst = out.data_mut();
  const std::uint64_t channels = s.out_channels();
  try_parallel_for_chunks(s.batch * s.out_h * s.out_w, PIXELS_PER_ITEM, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t p = first; p < last; ++p) std::copy_n(bias.data(), channels, dst + p * channels);
  });
  einsum_detail::contract_into(prepared, step, C{}, true, dst, ready);
  return out;
}

// The geometry of a convolution the fast paths take, or nothing for one the
// plain kernel is to report on.
std::optional<ConvShape> conv_shape(const nd::Shape& is, const nd::Shape& fs, std::uint64_t bias_len,
                                    const Conv2dGeometry& geometry) {
  const auto [sh, sw, dh, dw] = static_cast<const ConvWindow&>(geometry);
  const std::uint64_t groups = geometry.groups;
  if (is.size() != 4 || fs.size() != 4 || groups == 0) return std::nullopt;
  const std::uint64_t out_channels = fs[0];
  if (fs[3] == 0 || static_cast<unsigned __int128>(fs[3]) * groups != is[3] || out_channels % groups != 0 ||
      out_channels == 0 || bias_len < out_channels)
    return std::nullopt;
  const std::uint64_t out_h = conv_output_size(is[1], fs[1], sh, dh).first;
  const std::uint64_t out_w = conv_output_size(is[2], fs[2], sw, dw).first;
  if (is[0] == 0 || out_h == 0 || out_w == 0) return std::nullopt;
  // A step that is never taken (one output row, one kernel row) may be any
  // value the model gives; the window view multiplies the steps it is given
  // by the input's strides, so those become 1. The steps taken stay below
  // the padded input.
  const auto taken = [](std::uint64_t step, std::uint64_t count) { return count > 1 ? step : 1; };
  return ConvShape{is[0],
                   out_h,
                   out_w,
                   groups,
                   out_channels / groups,
                   fs[1],
                   fs[2],
                   fs[3],
                   taken(sh, out_h),
                   taken(sw, out_w),
                   taken(dh, fs[1]),
                   taken(dw, fs[2])};
}

template <typename T>
std::vector<T> first_entries(const nd::ArrayView<T>& v, std::uint64_t count) {
  std::vector<T> out(count);
  for (std::uint64_t i = 0; i < count; ++i) out[i] = v.data()[static_cast<std::int64_t>(i) * v.strides()[0]];
  return out;
}

// Where no kernel weight is zero, infinite or NaN and no bias is -0.0, a
// skipped term is a zero product: its addition leaves a sum that is never
// -0.0 as it was, so the plain product sum gives the same bits.
// Whether every weight is neither zero nor infinite nor NaN: its magnitude's
// bits lie in [1, 0x7f7fffff]. Without branches, so that it runs in lanes.
bool all_nonzero_finite(std::span<const float> weights) {
  typedef std::uint32_t U4 __attribute__((vector_size(16)));
  const auto in_range = [](U4 bits) { return (U4)((bits & 0x7fffffffu) - 1u < 0x7f7fffffu); };
  U4 all = ~U4{};
  std::size_t i = 0;
  for (; i + 4 <= weights.size(); i += 4) {
    U4 bits;
    std::memcpy(&bits, weights.data() + i, sizeof bits);
    all &= in_range(bits);
  }
  for (; i < weights.size(); ++i) all &= in_range(U4{} + std::bit_cast<std::uint32_t>(weights[i]));
  return (all[0] & all[1] & all[2] & all[3]) != 0;
}

bool zero_terms_vanish(const RowMajor<float>& w, const std::vector<float>& bias) {
  for (const float b : bias)
    if (std::bit_cast<std::uint32_t>(b) == 0x80000000u) return false;
  return all_nonzero_finite(std::span<const float>(w.data(), w.len()));
}

// ---- Depthwise: one lane per channel, each its own fold in tap order.

template <typename T>
struct DepthwiseJob {
  const T* x;
  std::int64_t xs[4];
  const T* kernels;  // [KH, KW, C]
  const T* bias;     // [C]
  T* out;            // [N, OH, OW, C]
  std::uint64_t out_h, out_w, channels, kh, kw, sh, sw, dh, dw;
  // The input's height and width, the padding before it, and the output
  // columns [full_w0, full_w1) whose taps all lie inside it.
  std::uint64_t in_h, in_w, top, left, full_w0, full_w1;
};

// One f32 term: x * w, or -0.0 (which changes no sum) when either is zero.
float nonzero_product(float x, float w) { return x == 0.0f || w == 0.0f ? -0.0f : x * w; }

// The kernel rows and columns of one output pixel that lie in the input:
// taps in the padding read a zero, whose term is skipped, so they are not
// visited.
struct TapRange {
  std::uint64_t i0, i1, k0, k1;
};

// The taps of output pixel (oh, ow) inside the input, and the input offset
// of its window's origin (which may lie in the padding).
template <typename T>
inline std::int64_t depthwise_window(const DepthwiseJob<T>& j, std::uint64_t n, std::uint64_t oh, std::uint64_t ow,
                                     TapRange& taps) {
  const auto ih = static_cast<std::int64_t>(oh * j.sh) - static_cast<std::int64_t>(j.top);
  const auto iw = static_cast<std::int64_t>(ow * j.sw) - static_cast<std::int64_t>(j.left);
  const auto inside = [](std::int64_t origin, std::uint64_t step, std::uint64_t count, std::uint64_t size,
                         std::uint64_t& lo, std::uint64_t& hi) {
    lo = 0;
    while (lo < count && origin + static_cast<std::int64_t>(lo * step) < 0) ++lo;
    hi = lo;
    while (hi < count && origin + static_cast<std::int64_t>(hi * step) < static_cast<std::int64_t>(size)) ++hi;
  };
  inside(ih, j.dh, j.kh, j.in_h, taps.i0, taps.i1);
  inside(iw, j.dw, j.kw, j.in_w, taps.k0, taps.k1);
  return static_cast<std::int64_t>(n) * j.xs[0] + ih * j.xs[1] + iw * j.xs[2];
}

// The channels from `from` on of every pixel of output row `row`, one at
// a time.
template <typename T>
void depthwise_channels(const DepthwiseJob<T>& j, std::uint64_t row, std::uint64_t from) {
  const Bf16ConvStep bf16_step;
  const std::uint64_t n = row / j.out_h, oh = row % j.out_h, c = j.channels;
  for (std::uint64_t ow = 0; ow < j.out_w; ++ow) {
    T* out = j.out + (row * j.out_w + ow) * c;
    TapRange t;
    const std::int64_t at = depthwise_window(j, n, oh, ow, t);
    for (std::uint64_t ch = from; ch < c; ++ch) {
      T acc = j.bias[ch];
      for (std::uint64_t i = t.i0; i < t.i1; ++i)
        for (std::uint64_t k = t.k0; k < t.k1; ++k) {
          const T x = j.x[at + static_cast<std::int64_t>(i * j.dh) * j.xs[1] +
                          static_cast<std::int64_t>(k * j.dw) * j.xs[2] + static_cast<std::int64_t>(ch)];
          const T w = j.kernels[(i * j.kw + k) * c + ch];
          if constexpr (std::is_same_v<T, float>)
            acc = acc + nonzero_product(x, w);
          else
            acc = bf16_step(acc, x, w);
        }
      out[ch] = acc;
    }
  }
}

// Output rows [first, last): per output pixel, blocks of BYTES / 4 channels
// are folded in registers over the taps, the channels past the last full
// block one at a time with the same operations.
template <int BYTES, typename T>
[[gnu::always_inline]] inline void depthwise_rows(const DepthwiseJob<T>& j, std::uint64_t first, std::uint64_t last) {
  typedef float F __attribute__((vector_size(BYTES)));
  typedef std::uint32_t U __attribute__((vector_size(BYTES)));
  constexpr std::uint64_t LANES = BYTES / 4;
  const std::uint64_t c = j.channels;
  const std::uint64_t blocks_end = std::is_same_v<T, float> ? c - c % LANES : 0;
  for (std::uint64_t row = first; row < last; ++row) {
    const std::uint64_t n = row / j.out_h, oh = row % j.out_h;
    if constexpr (std::is_same_v<T, float>) {
      for (std::uint64_t ow = 0; ow < j.out_w; ++ow) {
        T* out = j.out + (row * j.out_w + ow) * c;
        TapRange t;
        const std::int64_t at = depthwise_window(j, n, oh, ow, t);
        for (std::uint64_t c0 = 0; c0 < blocks_end; c0 += LANES) {
          F acc;
          std::memcpy(&acc, j.bias + c0, BYTES);
          for (std::uint64_t i = t.i0; i < t.i1; ++i)
            for (std::uint64_t k = t.k0; k < t.k1; ++k) {
              F x, w;
              std::memcpy(&x,
                          j.x + at + static_cast<std::int64_t>(i * j.dh) * j.xs[1] +
                              static_cast<std::int64_t>(k * j.dw) * j.xs[2] + static_cast<std::int64_t>(c0),
                          BYTES);
              std::memcpy(&w, j.kernels + (i * j.kw + k) * c + c0, BYTES);
              const U skip = (U)((x == F{}) | (w == F{}));
              acc = acc + (F)(((U)(x * w) & ~skip) | (skip & 0x80000000u));
            }
          std::memcpy(out + c0, &acc, BYTES);
        }
      }
    }
    if (blocks_end < c) depthwise_channels(j, row, blocks_end);
  }
}

// Single precision in registers, P output pixels of a row side by side:
// each weight vector loaded serves P pixels, and the P sums' chains of
// additions overlap. A skipped term leaves its lane's sum as it was, which
// is what adding -0.0 does: no sum is a signalling NaN (the bias is not, and
// every addition quietens).
// Body(ow, count, at, taps): the output pixels of a row in runs whose taps
// all lie inside (up to P at a time), the others one at a time.
template <std::uint64_t P, typename T, typename Body>
[[gnu::always_inline]] inline void depthwise_pixels(const DepthwiseJob<T>& j, std::uint64_t row, Body body) {
  const std::uint64_t n = row / j.out_h, oh = row % j.out_h;
  for (std::uint64_t ow = 0; ow < j.out_w;) {
    TapRange taps;
    const std::int64_t at = depthwise_window(j, n, oh, ow, taps);
    if (ow >= j.full_w0 && ow + P <= j.full_w1) {
      body(ow, P, at, taps);
      ow += P;
    } else {
      body(ow, 1, at, taps);
      ++ow;
    }
  }
}

// The input step between the pixels of a tile of P. A row holds P pixels
// whenever P > 1, so the step stays inside the input; a lone pixel's stride
// may be any the model gives, and is never multiplied.
template <int P, typename T>
std::int64_t tile_pixel_step(const DepthwiseJob<T>& j) {
  return P > 1 ? static_cast<std::int64_t>(j.sw) * j.xs[2] : 0;
}

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw,avx512dq")
template <int P>
[[gnu::always_inline]] inline void depthwise_tile_avx512(const DepthwiseJob<float>& j, const float* x,
                                                         const TapRange& t, const float* w, __m512 bias,
                                                         __mmask16 lanes, float* out) {
  const __m512 zero = _mm512_setzero_ps();
  const std::int64_t pixel_step = tile_pixel_step<P>(j);
  __m512 acc[P];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) acc[p] = bias;
  for (std::uint64_t i = t.i0; i < t.i1; ++i)
    for (std::uint64_t k = t.k0; k < t.k1; ++k) {
      const float* xt =
          x + static_cast<std::int64_t>(i * j.dh) * j.xs[1] + static_cast<std::int64_t>(k * j.dw) * j.xs[2];
      const __m512 wv = _mm512_maskz_loadu_ps(lanes, w + (i * j.kw + k) * j.channels);
      const __mmask16 taken = _mm512_mask_cmp_ps_mask(lanes, wv, zero, _CMP_NEQ_UQ);
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p) {
        const __m512 xv = _mm512_maskz_loadu_ps(lanes, xt + p * pixel_step);
        const __mmask16 term = _mm512_mask_cmp_ps_mask(taken, xv, zero, _CMP_NEQ_UQ);
        acc[p] = _mm512_mask_add_ps(acc[p], term, acc[p], _mm512_mul_ps(xv, wv));
      }
    }
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) _mm512_mask_storeu_ps(out + p * j.channels, lanes, acc[p]);
}

// Every channel in blocks of 16 lanes, the last block's lanes past the
// channels masked off.
void depthwise_rows_avx512(const DepthwiseJob<float>& j, std::uint64_t first, std::uint64_t last) {
  constexpr std::uint64_t PIXELS = 8;
  const std::uint64_t c = j.channels, blocks = (c + 15) / 16;
  const auto tail = static_cast<__mmask16>(c % 16 == 0 ? 0xffffu : (1u << (c % 16)) - 1);
  for (std::uint64_t row = first; row < last; ++row) {
    float* out_row = j.out + row * j.out_w * c;
    depthwise_pixels<PIXELS>(j, row, [&](std::uint64_t ow, std::uint64_t count, std::int64_t at, const TapRange& t) {
      for (std::uint64_t b = 0; b < blocks; ++b) {
        const __mmask16 lanes = b + 1 == blocks ? tail : static_cast<__mmask16>(0xffffu);
        const std::uint64_t c0 = b * 16;
        const __m512 bias = _mm512_maskz_loadu_ps(lanes, j.bias + c0);
        if (count == PIXELS)
          depthwise_tile_avx512<PIXELS>(j, j.x + at + static_cast<std::int64_t>(c0), t, j.kernels + c0, bias, lanes,
                                        out_row + ow * c + c0);
        else
          depthwise_tile_avx512<1>(j, j.x + at + static_cast<std::int64_t>(c0), t, j.kernels + c0, bias, lanes,
                                   out_row + ow * c + c0);
      }
    });
  }
}
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
template <int P>
[[gnu::always_inline]] inline void depthwise_tile_avx2(const DepthwiseJob<float>& j, const float* x, const TapRange& t,
                                                       const float* w, __m256 bias, float* out) {
  const __m256 zero = _mm256_setzero_ps();
  const std::int64_t pixel_step = tile_pixel_step<P>(j);
  __m256 acc[P];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) acc[p] = bias;
  for (std::uint64_t i = t.i0; i < t.i1; ++i)
    for (std::uint64_t k = t.k0; k < t.k1; ++k) {
      const float* xt =
          x + static_cast<std::int64_t>(i * j.dh) * j.xs[1] + static_cast<std::int64_t>(k * j.dw) * j.xs[2];
      const __m256 wv = _mm256_loadu_ps(w + (i * j.kw + k) * j.channels);
      const __m256 w_zero = _mm256_cmp_ps(wv, zero, _CMP_EQ_OQ);
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p) {
        const __m256 xv = _mm256_loadu_ps(xt + p * pixel_step);
        const __m256 skip = _mm256_or_ps(_mm256_cmp_ps(xv, zero, _CMP_EQ_OQ), w_zero);
        acc[p] = _mm256_blendv_ps(_mm256_add_ps(acc[p], _mm256_mul_ps(xv, wv)), acc[p], skip);
      }
    }
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) _mm256_storeu_ps(out + p * j.channels, acc[p]);
}

// Blocks of 8 channels; the channels past the last block one at a time.
void depthwise_rows_avx2(const DepthwiseJob<float>& j, std::uint64_t first, std::uint64_t last) {
  constexpr std::uint64_t PIXELS = 4;
  const std::uint64_t c = j.channels, blocks_end = c - c % 8;
  for (std::uint64_t row = first; row < last; ++row) {
    float* out_row = j.out + row * j.out_w * c;
    depthwise_pixels<PIXELS>(j, row, [&](std::uint64_t ow, std::uint64_t count, std::int64_t at, const TapRange& t) {
      for (std::uint64_t c0 = 0; c0 < blocks_end; c0 += 8) {
        const __m256 bias = _mm256_loadu_ps(j.bias + c0);
        if (count == PIXELS)
          depthwise_tile_avx2<PIXELS>(j, j.x + at + static_cast<std::int64_t>(c0), t, j.kernels + c0, bias,
                                      out_row + ow * c + c0);
        else
          depthwise_tile_avx2<1>(j, j.x + at + static_cast<std::int64_t>(c0), t, j.kernels + c0, bias,
                                 out_row + ow * c + c0);
      }
    });
    if (blocks_end < c) depthwise_channels(j, row, blocks_end);
  }
}
#pragma GCC pop_options

template <typename T>
void depthwise_rows_sse2(const DepthwiseJob<T>& j, std::uint64_t first, std::uint64_t last) {
  depthwise_rows<16>(j, first, last);
}

// ---- Quantized sums: the magnitudes of the bound that proves 32 bits enough
// (quantized_sums_fit).

// The largest |x - zero_point|.
template <typename T>
std::uint64_t max_distance(std::span<const T> values, std::int32_t zero_point) {
  if (values.empty()) return 0;
  // Minimum and maximum without branches on the data.
  T lo = values[0], hi = values[0];
  for (const T v : values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const auto distance = [zero_point](T v) {
    const std::int64_t d = std::int64_t{v} - zero_point;
    return static_cast<std::uint64_t>(d < 0 ? -d : d);
  };
  return std::max(distance(lo), distance(hi));
}

std::uint64_t max_magnitude(std::span<const std::int32_t> values) {
  std::uint64_t most = 0;
  for (const std::int32_t v : values) most = std::max(most, int32_magnitude(v));
  return most;
}

// ---- Quantized sums without checks on 16-bit operands: once no partial
// sum can leave 32 bits, every order of the additions gives the same sum, so
// pairs of products are added by the multiply-add instructions.

// A convolution with one group whose zero-centred operands fit 16 bits (at
// most NARROW_MAX in magnitude, so that a pair of products fits 32 bits), in
// blocks of NARROW_OUTPUTS output channels.
constexpr std::uint64_t NARROW_MAX = 32767;
constexpr std::uint64_t NARROW_OUTPUTS = 16;

struct NarrowJob {
  // Both in storage of the array library, whose alignment keeps the vector
  // loads within cache lines.
  const std::int16_t* x;     // the padded input [N, Hp, Wp, Cp], Cp = C rounded up to even
  const std::int16_t* w;     // [blocks, KH, KW, Cp / 2, NARROW_OUTPUTS, 2]: channel pairs per output
  const std::int32_t* bias;  // [blocks * NARROW_OUTPUTS]
  std::uint64_t hp, wp, cp;
  ConvShape s;
};

// The kernels once per instruction set (conv_narrow_kernels.hpp), each with
// its vector type, multiply-add and register tile.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace narrow_avx2 {
using V = __m256i;
inline V madd(V a, V b) { return _mm256_madd_epi16(a, b); }
constexpr int PIXELS = 6;
#include "executor/ops/conv/conv_narrow_kernels.hpp"
}  // namespace narrow_avx2
#pragma GCC pop_options

namespace narrow_sse2 {
using V = __m128i;
inline V madd(V a, V b) { return _mm_madd_epi16(a, b); }
constexpr int PIXELS = 2;
#include "executor/ops/conv/conv_narrow_kernels.hpp"
}  // namespace narrow_sse2

// The kernels of the set the thread's evaluations run on.
template <typename T>
struct NarrowKernels {
  void (*centre)(const T*, std::int16_t*, std::uint64_t, std::uint64_t, std::uint64_t, std::int32_t);
  void (*row)(const NarrowJob&, std::uint64_t, std::int32_t*);
};

template <typename T>
NarrowKernels<T> narrow_kernels() {
  if (einsum_isa() == EinsumIsa::Sse2) return {narrow_sse2::centre_pixels<T>, narrow_sse2::narrow_row};
  return {narrow_avx2::centre_pixels<T>, narrow_avx2::narrow_row};
}

// The centred kernels [O, KH, KW, C] of one group in channel pairs per
// block of outputs, and the bias per block.
NarrowWeights narrow_weights(const std::int32_t* w, const std::vector<std::int32_t>& bias, const KernelGeometry& g) {
  const std::uint64_t depth = g.group_depth, cp = depth + depth % 2;
  const std::uint64_t channels = g.out_channels(), taps = g.kh * g.kw;
  const std::uint64_t blocks = (channels + NARROW_OUTPUTS - 1) / NARROW_OUTPUTS;
  NarrowWeights out{nd::Array<std::int16_t>::zeros(nd::Shape{blocks * taps * cp * NARROW_OUTPUTS}),
                    std::vector<std::int32_t>(blocks * NARROW_OUTPUTS, 0)};
  std::int16_t* to = out.kernels.data_mut();
  for (std::uint64_t o = 0; o < channels; ++o)
    for (std::uint64_t t = 0; t < taps; ++t)
      for (std::uint64_t c = 0; c < depth; ++c)
        to[(((o / NARROW_OUTPUTS * taps + t) * (cp / 2) + c / 2) * NARROW_OUTPUTS + o % NARROW_OUTPUTS) * 2 + c % 2] =
            static_cast<std::int16_t>(w[(o * taps + t) * depth + c]);
  std::copy_n(bias.begin(), channels, out.bias.begin());
  return out;
}

// An unchecked convolution with one group on 16-bit operands, each output
// row's sums requantized as soon as they are there.
template <typename T>
nd::Array<T> narrow_conv(const RowMajor<T>& x, std::int32_t zero_point, const NarrowWeights& w, const ConvShape& s,
                         const ChannelFactors& factors) {
  const auto& xs = x.shape();
  const std::uint64_t depth = xs[3], cp = depth + depth % 2, pixels = xs[0] * xs[1] * xs[2];
  // An odd channel count is padded with a channel of zeros.
  nd::Array<std::int16_t> xc =
      cp == depth ? nd::Array<std::int16_t>::from_storage(
                        nd::Memory::allocate_for_overwrite(nd::checked_byte_len(nd::Shape{pixels, cp}, 2)),
                        nd::Shape{pixels, cp})
                  : nd::Array<std::int16_t>::zeros(nd::Shape{pixels, cp});
  const NarrowKernels<T> kernels = narrow_kernels<T>();
  std::int16_t* centred = xc.data_mut();
  try_parallel_for_chunks(pixels, PIXELS_PER_ITEM, [&](std::uint64_t first, std::uint64_t last) {
    kernels.centre(x.data() + first * depth, centred + first * cp, last - first, depth, cp, zero_point);
  });
  const std::uint64_t channels = s.out_channels();
  const nd::Shape shape{s.batch, s.out_h, s.out_w, channels};
  nd::Array<T> out =
      nd::Array<T>::from_storage(nd::Memory::allocate_for_overwrite(nd::checked_byte_len(shape, sizeof(T))), shape);
  T* to = out.data_mut();
  const NarrowJob j{xc.data(), w.kernels.data(), w.bias.data(), xs[1], xs[2], cp, s};
  const EinsumIsa isa = einsum_isa();
  const std::uint64_t row_len = s.out_w * channels;
  try_parallel_for_chunks(s.batch * s.out_h, 1, [&](std::uint64_t first, std::uint64_t last) {
    // Every sum is written before it is read.
    const auto sums = std::make_unique_for_overwrite<std::int32_t[]>(row_len);
    for (std::uint64_t row = first; row < last; ++row) {
      kernels.row(j, row, sums.get());
      requantize_channels(sums.get(), to + row * row_len, channels, 0, s.out_w, factors, isa);
    }
  });
  return out;
}

// ---- Quantized sums without checks by 8-bit dot products (AVX-512 VNNI):
// each lane adds four products of an unsigned input code and a signed
// centred weight into its 32-bit sum. The codes stand for x - z_in as x' -
// z' (Int8 codes and the zero point offset by 128), so a sum from the bias
// less z' times the output's weight sum gives the centred sum modulo 2^32;
// once the bound proves that the true sum fits 32 bits, that is the sum.
// Padded taps hold the zero point's code and cancel alike.

constexpr std::uint64_t DOT_LANES = 16;

// One group, and blocks at least half filled.
bool dot_weights_fit(const QuantizedWeights& w) {
  return w.geometry.groups == 1 && w.geometry.out_channels() >= DOT_LANES / 2;
}

struct DotJob {
  const std::uint8_t* x;      // the padded input [N, Hp, Wp, 4 Cq] as unsigned codes, Cq = C / 4 rounded up
  const std::int8_t* w;       // [blocks, KH, KW, Cq, 16 vectors, 4]: channel quads per output
  const std::int32_t* start;  // [blocks * 16 * vectors]: each sum's start
  // With weights that are not centred: their zero points [blocks * 16 *
  // vectors], and the sum of the input codes under each output pixel's
  // window [N, OH, OW]; else null.
  const std::int32_t* zeros;
  const std::int32_t* window_sums;
  std::uint64_t hp, wp, cq;
  ConvShape s;
  // The output codes [N, OH, OW, O] and each vector's requantization
  // [blocks * vectors]; `left`: some shift is positive.
  void* out;
  const RequantVector* requant;
  bool left;
  std::int32_t zero_point;
};

// The kernels [O, KH, KW, C] of one group in channel quads per block of
// outputs, with the bias and weight sums per block: centred where they fit
// 8 bits, else the codes as signed bytes (Uint8 less 128) with their zero
// points.
template <typename T>
DotWeights dot_weights(const QuantizedWeights& q) {
  const KernelGeometry& g = q.geometry;
  const std::uint64_t depth = g.group_depth, cq = (depth + 3) / 4;
  const std::uint64_t channels = g.out_channels(), taps = g.kh * g.kw;
  const std::uint64_t vectors = std::min<std::uint64_t>(4, (channels + DOT_LANES - 1) / DOT_LANES);
  const std::uint64_t width = vectors * DOT_LANES, blocks = (channels + width - 1) / width;
  DotWeights out{vectors,
                 nd::Array<std::int8_t>::zeros(nd::Shape{blocks * taps * cq * width * 4}),
                 std::vector<std::int32_t>(blocks * width, 0),
                 std::vector<std::int32_t>(blocks * width, 0),
                 {}};
  if (!q.bytes_fit) out.zeros.assign(blocks * width, 0);
  constexpr std::int32_t OFFSET = std::is_signed_v<T> ? 0 : 128;
  const std::int32_t* w = q.centred.data();
  std::int8_t* to = out.kernels.data_mut();
  for (std::uint64_t o = 0; o < channels; ++o) {
    // The codes less the offset: centred weights plus their zero point.
    const std::int32_t back = q.bytes_fit ? 0 : q.zero_points[o] - OFFSET;
    if (!q.bytes_fit) out.zeros[o] = back;
    std::uint32_t sum = 0;
    for (std::uint64_t t = 0; t < taps; ++t)
      for (std::uint64_t c = 0; c < depth; ++c) {
        const std::int32_t v = w[(o * taps + t) * depth + c] + back;
        sum += static_cast<std::uint32_t>(v);
        to[(((o / width * taps + t) * cq + c / 4) * width + o % width) * 4 + c % 4] = static_cast<std::int8_t>(v);
      }
    out.sums[o] = static_cast<std::int32_t>(sum);
  }
  std::copy_n(q.bias.begin(), channels, out.bias.begin());
  return out;
}

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw,avx512dq,avx512vnni")
namespace dot_avx512 {

// PB pixels of an output row from `ow` on times the V vectors of output
// channels of block `ob`, requantized into the output. Every weight vector
// loaded serves PB pixels and every input quad V vectors.
template <typename T, int V, int PB>
inline void dot_block(const DotJob& j, std::uint64_t row, std::uint64_t ow, std::uint64_t ob) {
  constexpr std::uint64_t WIDTH = DOT_LANES * V;
  const ConvShape& s = j.s;
  const std::uint64_t n = row / s.out_h, oh = row % s.out_h;
  const std::uint64_t pixel_bytes = j.cq * 4, pixel_step = s.sw * pixel_bytes;
  __m512i acc[PB][V];
#pragma GCC unroll 12
  for (int p = 0; p < PB; ++p)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) acc[p][v] = _mm512_loadu_si512(j.start + ob * WIDTH + v * DOT_LANES);
  const std::int8_t* w = j.w + ob * s.kh * s.kw * j.cq * WIDTH * 4;
  for (std::uint64_t i = 0; i < s.kh; ++i)
    for (std::uint64_t k = 0; k < s.kw; ++k) {
      const std::uint8_t* x = j.x + ((n * j.hp + oh * s.sh + i * s.dh) * j.wp + ow * s.sw + k * s.dw) * pixel_bytes;
      for (std::uint64_t q = 0; q < j.cq; ++q, x += 4, w += WIDTH * 4) {
        __m512i wv[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) wv[v] = _mm512_loadu_si512(w + v * DOT_LANES * 4);
#pragma GCC unroll 12
        for (int p = 0; p < PB; ++p) {
          std::int32_t quad;
          std::memcpy(&quad, x + p * pixel_step, sizeof quad);
          const __m512i xv = _mm512_set1_epi32(quad);
#pragma GCC unroll 4
          for (int v = 0; v < V; ++v) acc[p][v] = _mm512_dpbusd_epi32(acc[p][v], xv, wv[v]);
        }
      }
    }
  if (j.zeros != nullptr) {
    // Less each weight zero point times the window's input codes.
    const std::int32_t* under = j.window_sums + row * s.out_w + ow;
#pragma GCC unroll 12
    for (int p = 0; p < PB; ++p) {
      const __m512i codes = _mm512_set1_epi32(under[p]);
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v)
        acc[p][v] = _mm512_sub_epi32(
            acc[p][v], _mm512_mullo_epi32(_mm512_loadu_si512(j.zeros + ob * WIDTH + v * DOT_LANES), codes));
    }
  }
  const std::uint64_t channels = s.out_channels();
  const std::uint64_t o0 = ob * WIDTH, kept = std::min(WIDTH, channels - o0);
  const __m512i zero_point = _mm512_set1_epi32(j.zero_point);
  const RequantVector* factors = j.requant + ob * V;
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
    const std::uint64_t first = v * DOT_LANES;
    if (first >= kept) break;
    // The last block's lanes past the output channels are dropped.
    const auto keep = static_cast<__mmask16>((1u << std::min(DOT_LANES, kept - first)) - 1);
    const avx512_requant::Lanes f = avx512_requant::load(factors[v]);
    T* out = static_cast<T*>(j.out) + (row * s.out_w + ow) * channels + o0 + first;
    if (j.left) {
#pragma GCC unroll 12
      for (int p = 0; p < PB; ++p)
        avx512_requant::store_saturated(out + p * channels, avx512_requant::apply<true>(acc[p][v], f), zero_point,
                                        keep);
    } else {
#pragma GCC unroll 12
      for (int p = 0; p < PB; ++p)
        avx512_requant::store_saturated(out + p * channels, avx512_requant::apply<false>(acc[p][v], f), zero_point,
                                        keep);
    }
  }
}

template <typename T, int V, int PB>
inline void dot_tail(const DotJob& j, std::uint64_t row, std::uint64_t ow, std::uint64_t ob, std::uint64_t count) {
  if constexpr (PB > 1) {
    if (count == PB - 1)
      dot_block<T, V, PB - 1>(j, row, ow, ob);
    else
      dot_tail<T, V, PB - 1>(j, row, ow, ob, count);
  }
}

// Pixels of a register tile: with the accumulators and a block's weight
// vectors, within the 32 registers.
template <int V>
constexpr int DOT_PIXELS = V == 4   ? 6
                           : V == 3 ? 8
                                    : 12;

template <typename T, int V>
void dot_row(const DotJob& j, std::uint64_t row) {
  constexpr std::uint64_t WIDTH = DOT_LANES * V;
  constexpr int PB = DOT_PIXELS<V>;
  constexpr std::uint64_t TILE = PB;
  const std::uint64_t blocks = (j.s.out_channels() + WIDTH - 1) / WIDTH;
  const std::uint64_t width = j.s.out_w, rest = width % TILE;
  // A short last tile loads its weights for few pixels: below half a tile,
  // it and the tile before share their pixels.
  const bool share = rest != 0 && rest < TILE / 2 && width > TILE;
  const std::uint64_t whole = (width / TILE - (share ? 1 : 0)) * TILE;
  for (std::uint64_t ob = 0; ob < blocks; ++ob) {
    std::uint64_t ow = 0;
    for (; ow < whole; ow += TILE) dot_block<T, V, PB>(j, row, ow, ob);
    std::uint64_t left = width - ow;
    if (share) {
      const std::uint64_t first = (left + 1) / 2;
      dot_tail<T, V, PB>(j, row, ow, ob, first);
      ow += first;
      left -= first;
    }
    dot_tail<T, V, PB>(j, row, ow, ob, left);
  }
}

// `count` pixels of `depth` codes to pixels of `stride` bytes, each code's
// top bit xor `flip`.
inline void flip_codes(const std::uint8_t* from, std::uint8_t* to, std::uint64_t count, std::uint64_t depth,
                       std::uint64_t stride, std::uint8_t flip) {
  const __m512i bits = _mm512_set1_epi8(static_cast<char>(flip));
  if (depth == stride) {
    const std::uint64_t n = count * depth;
    std::uint64_t i = 0;
    for (; i + 64 <= n; i += 64) _mm512_storeu_si512(to + i, _mm512_xor_si512(_mm512_loadu_si512(from + i), bits));
    for (; i < n; ++i) to[i] = from[i] ^ flip;
    return;
  }
  for (std::uint64_t p = 0; p < count; ++p)
    for (std::uint64_t c = 0; c < depth; ++c) to[p * stride + c] = from[p * depth + c] ^ flip;
}

}  // namespace dot_avx512
#pragma GCC pop_options

// An unchecked convolution with one group by 8-bit dot products, each
// tile's sums requantized in its registers.
template <typename T>
nd::Array<T> dot_conv(const RowMajor<T>& x, std::int32_t zero_point, const DotWeights& w, const ConvShape& s,
                      const ChannelFactors& factors) {
  const auto& xs = x.shape();
  const std::uint64_t depth = xs[3], cq = (depth + 3) / 4, pixels = xs[0] * xs[1] * xs[2];
  constexpr std::uint8_t FLIP = std::is_signed_v<T> ? 0x80 : 0;
  // Unsigned codes with whole quads are read where they lie; others are
  // copied, a channel count that is no multiple of four padded with codes
  // whose weights are zero.
  nd::Array<std::uint8_t> copy;
  const std::uint8_t* codes = reinterpret_cast<const std::uint8_t*>(x.data());
  if (FLIP != 0 || cq * 4 != depth) {
    const nd::Shape shape{pixels, cq * 4};
    copy = cq * 4 == depth ? nd::Array<std::uint8_t>::from_storage(
                                 nd::Memory::allocate_for_overwrite(nd::checked_byte_len(shape, 1)), shape)
                           : nd::Array<std::uint8_t>::zeros(shape);
    std::uint8_t* to = copy.data_mut();
    const auto* from = reinterpret_cast<const std::uint8_t*>(x.data());
    try_parallel_for_chunks(pixels, PIXELS_PER_ITEM * 16, [&](std::uint64_t first, std::uint64_t last) {
      dot_avx512::flip_codes(from + first * depth, to + first * cq * 4, last - first, depth, cq * 4, FLIP);
    });
    codes = copy.data();
  }
  const std::uint32_t z = static_cast<std::uint32_t>(zero_point) + FLIP;
  // (x' - z')(w - z_w) summed is x' w - z' w - z_w x' + z' z_w: the bias
  // and the terms of z' start each sum, the kernel takes the rest.
  const auto terms = static_cast<std::uint32_t>(s.kh * s.kw * depth);
  std::vector<std::int32_t> start(w.bias.size());
  for (std::uint64_t o = 0; o < start.size(); ++o) {
    std::uint32_t v = static_cast<std::uint32_t>(w.bias[o]) - z * static_cast<std::uint32_t>(w.sums[o]);
    if (!w.zeros.empty()) v += terms * z * static_cast<std::uint32_t>(w.zeros[o]);
    start[o] = static_cast<std::int32_t>(v);
  }
  std::vector<std::int32_t> window_sums;
  if (!w.zeros.empty()) {
    const std::uint64_t stride = cq * 4;
    std::vector<std::int32_t> pixel_sums(pixels);
    try_parallel_for_chunks(pixels, PIXELS_PER_ITEM * 16, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t p = first; p < last; ++p) {
        std::int32_t sum = 0;
        for (std::uint64_t c = 0; c < stride; ++c) sum += codes[p * stride + c];
        pixel_sums[p] = sum;
      }
    });
    window_sums.resize(s.batch * s.out_h * s.out_w);
    try_parallel_for_chunks(s.batch * s.out_h, 1, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t row = first; row < last; ++row) {
        const std::uint64_t n = row / s.out_h, oh = row % s.out_h;
        for (std::uint64_t ow = 0; ow < s.out_w; ++ow) {
          std::uint32_t sum = 0;
          for (std::uint64_t i = 0; i < s.kh; ++i)
            for (std::uint64_t k = 0; k < s.kw; ++k)
              sum += static_cast<std::uint32_t>(
                  pixel_sums[(n * xs[1] + oh * s.sh + i * s.dh) * xs[2] + ow * s.sw + k * s.dw]);
          window_sums[row * s.out_w + ow] = static_cast<std::int32_t>(sum);
        }
      }
    });
  }

  const std::uint64_t channels = s.out_channels();
  const nd::Shape shape{s.batch, s.out_h, s.out_w, channels};
  nd::Array<T> out =
      nd::Array<T>::from_storage(nd::Memory::allocate_for_overwrite(nd::checked_byte_len(shape, sizeof(T))), shape);
  T* to = out.data_mut();
  const ChannelVectors requant = channel_vectors(factors, channels, w.bias.size() / DOT_LANES);
  const DotJob j{codes,
                 w.kernels.data(),
                 start.data(),
                 w.zeros.empty() ? nullptr : w.zeros.data(),
                 window_sums.empty() ? nullptr : window_sums.data(),
                 xs[1],
                 xs[2],
                 cq,
                 s,
                 to,
                 requant.vectors.get(),
                 requant.left,
                 factors.output_zero_point};
  void (*row_of)(const DotJob&, std::uint64_t) = w.vectors == 4   ? dot_avx512::dot_row<T, 4>
                                                 : w.vectors == 3 ? dot_avx512::dot_row<T, 3>
                                                 : w.vectors == 2 ? dot_avx512::dot_row<T, 2>
                                                                  : dot_avx512::dot_row<T, 1>;
  try_parallel_for_chunks(s.batch * s.out_h, 1, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t row = first; row < last; ++row) row_of(j, row);
  });
  return out;
}

// `owned`: the kernels in memory of their own, as weights made ahead need
// (the filter they come from may be a view of a temporary).
template <typename T>
FloatWeights<T> float_weights(const nd::ArrayView<T>& filter, const nd::ArrayView<T>& bias, const KernelGeometry& g,
                              bool owned) {
  FloatWeights<T> w{g,     first_entries(bias, g.out_channels()),
                    false, owned ? RowMajor<T>::owned(filter) : RowMajor<T>(filter),
                    false, {},
                    {},    0};
  if constexpr (std::is_same_v<T, float>) {
    w.signalling_bias = std::any_of(w.bias.begin(), w.bias.end(), is_signalling_nan);
    w.vanish = zero_terms_vanish(w.kernels, w.bias);
  }
  return w;
}

// The filter's zero point for each output channel: one per channel when
// the multipliers are, else entry 0. Nothing when the vectors are shorter
// than that (the kernel's stops) or a shift is one that
// multiply_by_quantized_multiplier cannot take (its stop too).
std::optional<std::vector<std::int32_t>> channel_zero_points(const ConvRequantParams& params,
                                                             std::uint64_t out_channels) {
  const bool per_channel = params.multipliers.size() == out_channels;
  const std::uint64_t needed = per_channel ? out_channels : 1;
  if (params.multipliers.size() < needed || params.shifts.size() < needed || params.filter_zero_points.size() < needed)
    return std::nullopt;
  if (std::any_of(params.shifts.begin(), params.shifts.begin() + static_cast<std::ptrdiff_t>(needed),
                  [](std::int8_t shift) { return shift <= -32; }))
    return std::nullopt;
  std::vector<std::int32_t> out(out_channels);
  for (std::uint64_t oc = 0; oc < out_channels; ++oc) out[oc] = params.filter_zero_points[per_channel ? oc : 0];
  return out;
}

template <typename T>
QuantizedWeights quantized_weights(const nd::ArrayView<T>& filter, std::vector<std::int32_t> zero_points,
                                   const nd::ArrayView<std::int32_t>& bias, const KernelGeometry& g) {
  QuantizedWeights w;
  w.geometry = g;
  w.zero_points = std::move(zero_points);
  const RowMajor<T> f(filter);
  std::vector<std::int32_t> centred(f.len());
  const std::uint64_t per_kernel = g.kh * g.kw * g.group_depth;
  for (std::uint64_t oc = 0; oc < g.out_channels(); ++oc) {
    // A zero point from the model may lie anywhere: a kernel whose weights
    // minus it could leave 32 bits takes the checked loop.
    const std::int64_t z = w.zero_points[oc];
    if (std::numeric_limits<T>::min() - z < -I32_MAX || std::numeric_limits<T>::max() - z > I32_MAX) return w;
    const auto z32 = static_cast<std::int32_t>(z);
    const T* from = f.data() + oc * per_kernel;
    std::int32_t* to = centred.data() + oc * per_kernel;
    for (std::uint64_t k = 0; k < per_kernel; ++k) to[k] = std::int32_t{from[k]} - z32;
  }
  w.centred_fit = true;
  w.max_weight = max_magnitude(centred);
  w.bytes_fit = std::all_of(centred.begin(), centred.end(), [](std::int32_t v) { return v >= -128 && v <= 127; });
  w.bias = first_entries(bias, g.out_channels());
  w.max_bias = max_magnitude(w.bias);
  w.centred = nd::Array<std::int32_t>::from_vec(f.shape(), std::move(centred));
  return w;
}

// Below half a block of output channels most lanes would idle.
bool narrow_weights_fit(const QuantizedWeights& w) {
  return w.geometry.groups == 1 && w.max_weight <= NARROW_MAX && w.geometry.out_channels() >= NARROW_OUTPUTS / 2;
}

// Prepared weights that serve this geometry, or null.
template <typename W>
const W* serving(const W* prepared, const KernelGeometry& g) {
  return prepared != nullptr && prepared->geometry == g ? prepared : nullptr;
}

}  // namespace

template <typename T>
nd::Array<T> conv2d_float_fast(const nd::ArrayView<T>& input, const nd::ArrayView<T>& filter,
                               const nd::ArrayView<T>& bias, const Conv2dGeometry& geometry,
                               const ConvWeights<T>* weights) {
  const auto plain = [&] { return conv2d_float<T>(input, filter, bias, geometry); };
  if (bias.ndim() != 1) return plain();
  const std::optional<ConvShape> s = conv_shape(input.shape(), filter.shape(), bias.shape()[0], geometry);
  if (!s) return plain();
  std::optional<FloatWeights<T>> derived;
  const FloatWeights<T>* w = serving<FloatWeights<T>>(weights, kernel_geometry(*s));
  if (w == nullptr) w = &derived.emplace(float_weights(filter, bias, kernel_geometry(*s), false));
  if (w->signalling_bias) return plain();
  const RowMajor<T> x(input);
  const std::span<const T> laid_out = w->adjacent;
  einsum_detail::ReadyColumns ready;
  if (!w->ready.empty() && w->ready_nr == einsum_detail::column_tile())
    ready = {w->ready.data(), w->ready_nr, s->group_out, s->kh * s->kw * s->group_depth};
  if constexpr (std::is_same_v<T, float>) {
    if (w->vanish) return contract_conv(x, w->kernels, w->bias, *s, ProductSum<float>{}, laid_out, ready);
    return contract_conv(x, w->kernels, w->bias, *s, NonZeroProductSum{}, laid_out, ready);
  } else {
    return contract_conv(x, w->kernels, w->bias, *s, Bf16ConvStep{}, laid_out, ready);
  }
}

template <typename T>
nd::Array<T> pointwise_conv2d_float_fast(const nd::ArrayView<T>& input, const nd::ArrayView<T>& kernels) {
  const nd::Shape& is = input.shape();
  const std::uint64_t k = kernels.shape()[0], p = kernels.shape()[1];
  const ConvShape s{is[0], is[1], is[2], 1, p, 1, 1, k, 1, 1, 1, 1};
  const std::vector<T> bias(p, T{});
  const RowMajor<T> x(input);
  const RowMajor<T> w(kernels);
  const std::span<const T> laid_out(w.data(), w.len());
  if constexpr (std::is_same_v<T, float>) {
    // zero_terms_vanish, the bias being +0.
    if (all_nonzero_finite(laid_out)) return contract_conv(x, w, bias, s, ProductSum<float>{}, laid_out);
    return contract_conv(x, w, bias, s, NonZeroProductSum{}, laid_out);
  } else {
    return contract_conv(x, w, bias, s, Bf16ConvStep{}, laid_out);
  }
}

template <typename T>
nd::Array<T> depthwise_conv2d_float_fast(const nd::ArrayView<T>& input, const Padding& padding,
                                         const nd::ArrayView<T>& filter, const nd::ArrayView<T>& bias,
                                         const ConvWindow& window) {
  const auto plain = [&] {
    const nd::Array<T> padded = pad_nhwc<T>(input, padding, T{});
    return depthwise_conv2d_float<T>(padded.view(), filter, bias, window);
  };
  const auto [sh, sw, dh, dw] = window;
  if (input.ndim() != 4 || filter.ndim() != 3 || bias.ndim() != 1) return plain();
  // The windows read the channels of a pixel as one run.
  if (input.strides()[3] != 1 && input.shape()[3] > 1) {
    const nd::Array<T> padded = pad_nhwc<T>(input, padding, T{});
    return depthwise_conv2d_float_fast<T>(padded.view(), Padding{}, filter, bias, window);
  }
  const auto& is = input.shape();
  const auto& fs = filter.shape();
  const std::uint64_t channels = is[3];
  if (fs[2] != channels || channels == 0 || bias.shape()[0] < channels) return plain();
  const std::uint64_t in_h = is[1], in_w = is[2];
  const std::uint64_t out_h = conv_output_size(in_h + padding.top + padding.bottom, fs[0], sh, dh).first;
  const std::uint64_t out_w = conv_output_size(in_w + padding.left + padding.right, fs[1], sw, dw).first;
  if (is[0] == 0 || out_h == 0 || out_w == 0) return plain();
  const std::vector<T> b = first_entries(bias, channels);
  if constexpr (std::is_same_v<T, float>)
    if (std::any_of(b.begin(), b.end(), is_signalling_nan)) return plain();
  const auto& xs = input.strides();
  const RowMajor<T> w(filter);
  nd::Array<T> out = nd::Array<T>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(nd::Shape{is[0], out_h, out_w, channels}, sizeof(T))),
      nd::Shape{is[0], out_h, out_w, channels});
  DepthwiseJob<T> job{input.data(),
                      {xs[0], xs[1], xs[2], 1},
                      w.data(),
                      b.data(),
                      out.data_mut(),
                      out_h,
                      out_w,
                      channels,
                      fs[0],
                      fs[1],
                      sh,
                      sw,
                      dh,
                      dw,
                      in_h,
                      in_w,
                      padding.top,
                      padding.left,
                      0,
                      0};
  // The columns whose windows lie inside the input are one run.
  const auto inside = [&](std::uint64_t ow) {
    return ow * sw >= padding.left && ow * sw - padding.left + (fs[1] - 1) * dw < in_w;
  };
  std::uint64_t full = 0;
  while (full < out_w && !inside(full)) ++full;
  job.full_w0 = job.full_w1 = full;
  while (job.full_w1 < out_w && inside(job.full_w1)) ++job.full_w1;
  const EinsumIsa isa = einsum_isa();
  try_parallel_for_chunks(is[0] * out_h, ROWS_PER_ITEM, [&](std::uint64_t first, std::uint64_t last) {
    if constexpr (std::is_same_v<T, float>) {
      switch (isa) {
        case EinsumIsa::Avx512: depthwise_rows_avx512(job, first, last); return;
        case EinsumIsa::Avx2: depthwise_rows_avx2(job, first, last); return;
        case EinsumIsa::Sse2: break;
      }
    }
    depthwise_rows_sse2(job, first, last);
  });
  return out;
}

template <typename T>
nd::Array<T> quantized_conv2d_fast(const ConvRequantParams& params, const nd::ArrayView<T>& input,
                                   const nd::ArrayView<T>& filter, const nd::ArrayView<std::int32_t>& bias,
                                   const Conv2dGeometry& geometry, const ConvWeights<T>* weights) {
  const auto plain = [&] { return quantized_conv2d<T>(params, input, filter, bias, geometry); };
  if (bias.ndim() != 1 || conv_trace_may_be_wanted()) return plain();
  const std::optional<ConvShape> s = conv_shape(input.shape(), filter.shape(), bias.shape()[0], geometry);
  if (!s) return plain();
  const std::uint64_t out_channels = s->out_channels();
  // The kernel reads its three vectors per channel when the multipliers are
  // one per channel, else their entry 0.
  std::optional<std::vector<std::int32_t>> zero_points = channel_zero_points(params, out_channels);
  if (!zero_points) return plain();
  std::optional<QuantizedWeights> derived;
  const QuantizedWeights* w = serving<QuantizedWeights>(weights, kernel_geometry(*s));
  if (w != nullptr && w->zero_points != *zero_points) w = nullptr;
  if (w == nullptr) w = &derived.emplace(quantized_weights(filter, std::move(*zero_points), bias, kernel_geometry(*s)));
  if (!w->centred_fit) return plain();

  const RowMajor<T> x(input);
  const std::uint64_t per_kernel = s->kh * s->kw * s->group_depth;
  const std::uint64_t mw = w->max_weight;
  const std::uint64_t mb = w->max_bias;
  const auto fits = [&](std::uint64_t mx) { return quantized_sums_fit(per_kernel, mx, mw, mb); };
  const bool narrow = narrow_weights_fit(*w);
  // The ends of the input type bound |x - z_in| without a pass over the
  // input; only where they are too far apart are the values read.
  const T ends[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
  std::uint64_t mx = max_distance(std::span<const T>(ends), params.input_zero_point);
  if (!fits(mx) || (narrow && mx > NARROW_MAX))
    mx = max_distance(std::span(x.data(), x.len()), params.input_zero_point);
  // Only the bound proves that no partial sum leaves 32 bits; the checked
  // loop finds the first one that does.
  if (!fits(mx)) return plain();

  const bool per_channel = params.multipliers.size() == out_channels;
  const ChannelFactors factors{params.multipliers, params.shifts, per_channel, params.output_zero_point};
  if (einsum_isa() == EinsumIsa::Avx512 && cpu_has_dot_products() && dot_weights_fit(*w)) {
    if (w->dot) return dot_conv(x, params.input_zero_point, *w->dot, *s, factors);
    return dot_conv(x, params.input_zero_point, dot_weights<T>(*w), *s, factors);
  }
  if (narrow && mx <= NARROW_MAX) {
    if (w->narrow) return narrow_conv(x, params.input_zero_point, *w->narrow, *s, factors);
    return narrow_conv(x, params.input_zero_point, narrow_weights(w->centred.data(), w->bias, w->geometry), *s,
                       factors);
  }
  const nd::Array<std::int32_t> sums = contract_conv(subtract_zero_point_map(x.view, params).as_standard_layout(),
                                                     w->centred, w->bias, *s, ProductSum<std::int32_t>{}, w->adjacent);
  nd::Array<T> out = nd::Array<T>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(sums.shape(), sizeof(T))), sums.shape());
  const std::int32_t* acc = sums.data();
  T* dst = out.data_mut();
  const EinsumIsa isa = einsum_isa();
  try_parallel_for_chunks(s->batch * s->out_h * s->out_w, 256, [&](std::uint64_t first, std::uint64_t last) {
    requantize_channels(acc, dst, out_channels, first, last, factors, isa);
  });
  return out;
}

// The kernel geometry of a filter [O, KH, KW, Cg] in `groups` groups with
// a bias of `bias_len`, or nothing where conv_shape would refuse it whatever
// the input.
std::optional<KernelGeometry> weights_geometry(const nd::Shape& fs, std::uint64_t bias_len, std::uint64_t groups) {
  if (fs.size() != 4 || groups == 0 || fs[0] == 0 || fs[0] % groups != 0 || fs[3] == 0 || bias_len < fs[0])
    return std::nullopt;
  return KernelGeometry{groups, fs[0] / groups, fs[1], fs[2], fs[3]};
}

template <typename T>
std::shared_ptr<const ConvWeights<T>> prepare_float_conv_weights(const nd::ArrayView<T>& filter,
                                                                 const nd::ArrayView<T>& bias, std::uint64_t groups) {
  if (bias.ndim() != 1) return nullptr;
  const std::optional<KernelGeometry> g = weights_geometry(filter.shape(), bias.shape()[0], groups);
  if (!g) return nullptr;
  FloatWeights<T> w = float_weights(filter, bias, *g, true);
  if (w.kernels.len() == 0) return std::make_shared<const ConvWeights<T>>(std::move(w));
  // With one group the engine reads its column panels as they are made
  // here; more groups read the kernels with their channels adjacent.
  if (g->groups == 1 && g->group_out > 1) {
    const std::uint64_t taps = g->kh * g->kw * g->group_depth;
    w.ready_nr = einsum_detail::column_tile();
    w.ready = einsum_detail::pack_ready_columns(w.kernels.data(), g->group_out, taps, static_cast<std::int64_t>(taps),
                                                1, w.ready_nr);
  } else {
    w.adjacent = channels_last_kernels(w.kernels, *g);
  }
  return std::make_shared<const ConvWeights<T>>(std::move(w));
}

template <typename T>
std::shared_ptr<const ConvWeights<T>> prepare_quantized_conv_weights(const ConvRequantParams& params,
                                                                     const nd::ArrayView<T>& filter,
                                                                     const nd::ArrayView<std::int32_t>& bias,
                                                                     std::uint64_t groups) {
  if (bias.ndim() != 1) return nullptr;
  const std::optional<KernelGeometry> g = weights_geometry(filter.shape(), bias.shape()[0], groups);
  if (!g) return nullptr;
  std::optional<std::vector<std::int32_t>> zero_points = channel_zero_points(params, g->out_channels());
  if (!zero_points) return nullptr;
  QuantizedWeights w = quantized_weights(filter, std::move(*zero_points), bias, *g);
  if (!w.centred_fit) return nullptr;
  if (cpu_has_dot_products() && dot_weights_fit(w)) w.dot = dot_weights<T>(w);
  if (narrow_weights_fit(w))
    w.narrow = narrow_weights(w.centred.data(), w.bias, *g);
  else if (w.centred.len() != 0)
    w.adjacent = channels_last_kernels(w.centred, *g);
  return std::make_shared<const ConvWeights<T>>(std::move(w));
}

#define HALCYTE_CONV_FAST_FLOAT(T)                                                                                   \
  template nd::Array<T> conv2d_float_fast<T>(const nd::ArrayView<T>&, const nd::ArrayView<T>&,                       \
                                             const nd::ArrayView<T>&, const Conv2dGeometry&, const ConvWeights<T>*); \
  template std::shared_ptr<const ConvWeights<T>> prepare_float_conv_weights<T>(                                      \
      const nd::ArrayView<T>&, const nd::ArrayView<T>&, std::uint64_t);                                              \
  template nd::Array<T> depthwise_conv2d_float_fast<T>(                                                              \
      const nd::ArrayView<T>&, const Padding&, const nd::ArrayView<T>&, const nd::ArrayView<T>&, const ConvWindow&); \
  template nd::Array<T> pointwise_conv2d_float_fast<T>(const nd::ArrayView<T>&, const nd::ArrayView<T>&);
HALCYTE_CONV_FAST_FLOAT(float)
HALCYTE_CONV_FAST_FLOAT(bf16)
#undef HALCYTE_CONV_FAST_FLOAT

#define HALCYTE_CONV_FAST_QUANTIZED(T)                                                                        \
  template nd::Array<T> quantized_conv2d_fast<T>(const ConvRequantParams&, const nd::ArrayView<T>&,           \
                                                 const nd::ArrayView<T>&, const nd::ArrayView<std::int32_t>&, \
                                                 const Conv2dGeometry&, const ConvWeights<T>*);               \
  template std::shared_ptr<const ConvWeights<T>> prepare_quantized_conv_weights<T>(                           \
      const ConvRequantParams&, const nd::ArrayView<T>&, const nd::ArrayView<std::int32_t>&, std::uint64_t);
HALCYTE_CONV_FAST_QUANTIZED(std::uint8_t)
HALCYTE_CONV_FAST_QUANTIZED(std::int8_t)
#undef HALCYTE_CONV_FAST_QUANTIZED

}  // namespace halcyte
