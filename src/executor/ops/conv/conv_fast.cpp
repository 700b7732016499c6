#include "executor/ops/conv/conv_fast.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/small_types.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/matmul/matmul.hpp"
#include "npu_alu/conv_trace.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/float_conv.hpp"
#include "npu_alu/quantized_conv.hpp"
#include "npu_alu/shape.hpp"
#include "npu_alu/widening.hpp"
#include "npu_utils/einsum_engine.hpp"

namespace halcyte {

namespace {

thread_local std::optional<ConvPath> chosen_path;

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

// Output positions from which the kernels are laid out anew (see
// contract_conv).
constexpr std::uint64_t MANY_ROWS = 1024;

enum : std::uint64_t { L_N, L_OH, L_OW, L_G, L_O, L_KH, L_KW, L_C };

// The kernels [G * Og, KH, KW, Cg] (row-major) laid out as [G, KH, KW, Cg,
// Og]: the output channels, along which the engine's columns run, adjacent.
// A view in row-major order: the argument itself when it is, else a copy.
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
  const E* data() const { return view.data(); }
  std::uint64_t len() const { return view.len(); }
  const nd::Shape& shape() const { return view.shape(); }
  const nd::Strides& strides() const { return view.strides(); }
};

template <typename W, typename E = std::remove_cvref_t<decltype(*std::declval<const W&>().data())>>
std::vector<E> channels_last_kernels(const W& w, const ConvShape& s) {
  std::vector<E> out(w.len());
  const std::uint64_t taps = s.kh * s.kw * s.group_depth;
  const E* src = w.data();
  // In tiles, so that neither side strides through memory element by element.
  constexpr std::uint64_t TILE = 32;
  for (std::uint64_t g = 0; g < s.groups; ++g)
    for (std::uint64_t o0 = 0; o0 < s.group_out; o0 += TILE)
      for (std::uint64_t t0 = 0; t0 < taps; t0 += TILE)
        for (std::uint64_t o = o0; o < std::min(o0 + TILE, s.group_out); ++o)
          for (std::uint64_t t = t0; t < std::min(t0 + TILE, taps); ++t)
            out[(g * taps + t) * s.group_out + o] = src[(g * s.group_out + o) * taps + t];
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

// The convolution from the bias of each output channel.
template <typename X, typename W, typename Step>
nd::Array<typename Step::result_type> contract_conv(const X& x, const W& w,
                                                    const std::vector<typename Step::result_type>& bias,
                                                    const ConvShape& s, const Step& step) {
  using C = typename Step::result_type;
  using E = std::remove_cvref_t<decltype(*x.data())>;
  // The engine packs the kernels for every block of output rows it runs:
  // with many rows, one copy with the output channels adjacent (its columns)
  // costs less than gathering them each time; with few, it costs more.
  const nd::Shape shape{s.groups, s.group_out, s.kh, s.kw, s.group_depth};
  std::vector<E> adjacent;
  nd::ArrayView<E> kernels = nd::ArrayView<E>::from_data(std::span(w.data(), w.len()), shape);
  if (s.batch * s.out_h * s.out_w >= MANY_ROWS) {
    adjacent = channels_last_kernels(w, s);
    const auto og = static_cast<std::int64_t>(s.group_out);
    const auto per_tap = static_cast<std::int64_t>(s.group_depth) * og;
    const auto per_row = static_cast<std::int64_t>(s.kw) * per_tap;
    kernels = nd::ArrayView<E>::from_data(std::span(adjacent.data(), adjacent.size()), shape,
                                          nd::Strides{static_cast<std::int64_t>(s.kh) * per_row, 1, per_row, per_tap, og});
  }
  const auto init = nd::ArrayView<C>::from_data(std::span(bias.data(), bias.size()), nd::Shape{s.groups, s.group_out});
  return einsum_contract_from(conv_einsum(x, kernels, s), step, init)
      .reshape(nd::Shape{s.batch, s.out_h, s.out_w, s.out_channels()});
}

// The geometry of a convolution the fast paths take, or nothing for one the
// plain kernel is to report on.
std::optional<ConvShape> conv_shape(const nd::Shape& is, const nd::Shape& fs, std::uint64_t bias_len,
                                    std::uint64_t sh, std::uint64_t sw, std::uint64_t dh, std::uint64_t dw,
                                    std::uint64_t groups) {
  if (is.size() != 4 || fs.size() != 4 || groups == 0) return std::nullopt;
  const std::uint64_t out_channels = fs[0];
  if (fs[3] == 0 || static_cast<unsigned __int128>(fs[3]) * groups != is[3] || out_channels % groups != 0 ||
      out_channels == 0 || bias_len < out_channels)
    return std::nullopt;
  const std::uint64_t out_h = conv_output_size(is[1], fs[1], sh, dh).first;
  const std::uint64_t out_w = conv_output_size(is[2], fs[2], sw, dw).first;
  if (is[0] == 0 || out_h == 0 || out_w == 0) return std::nullopt;
  return ConvShape{is[0], out_h, out_w, groups, out_channels / groups, fs[1], fs[2], fs[3], sh, sw, dh, dw};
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
bool zero_terms_vanish(const RowMajor<float>& w, const std::vector<float>& bias) {
  for (const float b : bias)
    if (std::bit_cast<std::uint32_t>(b) == 0x80000000u) return false;
  const std::span<const float> weights(w.data(), w.len());
  return std::all_of(weights.begin(), weights.end(), [](float v) { return v != 0.0f && std::isfinite(v); });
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
};

// One f32 term: x * w, or -0.0 (which changes no sum) when either is zero.
float nonzero_product(float x, float w) { return x == 0.0f || w == 0.0f ? -0.0f : x * w; }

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
  const Bf16ConvStep bf16_step;
  for (std::uint64_t row = first; row < last; ++row) {
    const std::uint64_t n = row / j.out_h, oh = row % j.out_h;
    for (std::uint64_t ow = 0; ow < j.out_w; ++ow) {
      T* out = j.out + (row * j.out_w + ow) * c;
      const auto window = [&](std::uint64_t i, std::uint64_t k) {
        return j.x + static_cast<std::int64_t>(n) * j.xs[0] + static_cast<std::int64_t>(oh * j.sh + i * j.dh) * j.xs[1] +
               static_cast<std::int64_t>(ow * j.sw + k * j.dw) * j.xs[2];
      };
      if constexpr (std::is_same_v<T, float>) {
        for (std::uint64_t c0 = 0; c0 < blocks_end; c0 += LANES) {
          F acc;
          std::memcpy(&acc, j.bias + c0, BYTES);
          for (std::uint64_t i = 0; i < j.kh; ++i)
            for (std::uint64_t k = 0; k < j.kw; ++k) {
              F x, w;
              std::memcpy(&x, window(i, k) + c0, BYTES);
              std::memcpy(&w, j.kernels + (i * j.kw + k) * c + c0, BYTES);
              const U skip = (U)((x == F{}) | (w == F{}));
              acc = acc + (F)(((U)(x * w) & ~skip) | (skip & 0x80000000u));
            }
          std::memcpy(out + c0, &acc, BYTES);
        }
      }
      for (std::uint64_t ch = blocks_end; ch < c; ++ch) {
        T acc = j.bias[ch];
        for (std::uint64_t i = 0; i < j.kh; ++i)
          for (std::uint64_t k = 0; k < j.kw; ++k) {
            const T x = window(i, k)[ch], w = j.kernels[(i * j.kw + k) * c + ch];
            if constexpr (std::is_same_v<T, float>)
              acc = acc + nonzero_product(x, w);
            else
              acc = bf16_step(acc, x, w);
          }
        out[ch] = acc;
      }
    }
  }
}

// The row loop compiled once per vector instruction set; each lane's fold
// is the same on every one.
template <typename T>
[[gnu::target("avx512f,avx512vl,avx512bw,avx512dq")]] void depthwise_rows_avx512(const DepthwiseJob<T>& j,
                                                                                std::uint64_t first,
                                                                                std::uint64_t last) {
  depthwise_rows<64>(j, first, last);
}
template <typename T>
[[gnu::target("avx2")]] void depthwise_rows_avx2(const DepthwiseJob<T>& j, std::uint64_t first, std::uint64_t last) {
  depthwise_rows<32>(j, first, last);
}
template <typename T>
void depthwise_rows_sse2(const DepthwiseJob<T>& j, std::uint64_t first, std::uint64_t last) {
  depthwise_rows<16>(j, first, last);
}

// ---- Quantized requantization, as the kernel finishes every sum.

template <typename T>
T saturate(std::int32_t q) {
  return static_cast<T>(std::clamp<std::int32_t>(q, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

std::uint64_t magnitude(std::int32_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) : static_cast<std::uint64_t>(v);
}

// The largest |x - zero_point|.
template <typename T>
std::uint64_t max_distance(std::span<const T> values, std::int32_t zero_point) {
  if (values.empty()) return 0;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  const auto distance = [zero_point](T v) {
    const std::int64_t d = std::int64_t{v} - zero_point;
    return static_cast<std::uint64_t>(d < 0 ? -d : d);
  };
  return std::max(distance(*lo), distance(*hi));
}

std::uint64_t max_magnitude(std::span<const std::int32_t> values) {
  std::uint64_t most = 0;
  for (const std::int32_t v : values) most = std::max(most, magnitude(v));
  return most;
}

// ---- Quantized sums without checks on 16-bit operands: once no partial
// sum can leave 32 bits, every order of the additions gives the same sum, so
// pairs of products are added by the multiply-add instructions.

// A convolution with one group whose zero-centred operands fit 16 bits: the
// input [N, Hp, Wp, Cp] and the kernels [O, KH, KW, Cp], channels padded with
// zeros to Cp, a multiple of 16.
// Kernel positions the 16-bit path takes (the taps of one pixel live on the
// stack); larger kernels take the 32-bit one.
constexpr std::uint64_t MAX_NARROW_TAPS = 256;

struct NarrowJob {
  std::vector<std::int16_t> x, w;
  std::uint64_t hp, wp, cp;
  ConvShape s;
  const std::int32_t* bias;
  std::int32_t* sums;  // [N, OH, OW, O]
};

// The kernels once per instruction set (conv_narrow_kernels.hpp), each with
// its vector type and operations.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace narrow_avx2 {
using V = __m256i;
inline V zero() { return _mm256_setzero_si256(); }
inline V load(const std::int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
inline V madd(V a, V b) { return _mm256_madd_epi16(a, b); }
inline V add(V a, V b) { return _mm256_add_epi32(a, b); }
inline std::int32_t lane_sum(V v) {
  __m128i h = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4e));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xb1));
  return _mm_cvtsi128_si32(h);
}
#include "executor/ops/conv/conv_narrow_kernels.hpp"
}  // namespace narrow_avx2
#pragma GCC pop_options

namespace narrow_sse2 {
using V = __m128i;
inline V zero() { return _mm_setzero_si128(); }
inline V load(const std::int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
inline V madd(V a, V b) { return _mm_madd_epi16(a, b); }
inline V add(V a, V b) { return _mm_add_epi32(a, b); }
inline std::int32_t lane_sum(V v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4e));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xb1));
  return _mm_cvtsi128_si32(v);
}
#include "executor/ops/conv/conv_narrow_kernels.hpp"
}  // namespace narrow_sse2

// The sums of an unchecked convolution with one group on 16-bit operands.
template <typename T>
nd::Array<std::int32_t> narrow_sums(const RowMajor<T>& x, std::int32_t zero_point, const std::vector<std::int32_t>& w,
                                    const std::vector<std::int32_t>& bias, const ConvShape& s) {
  const auto& xs = x.shape();
  NarrowJob j{{}, {}, xs[1], xs[2], (xs[3] + 15) / 16 * 16, s, bias.data(), nullptr};
  j.x.assign(xs[0] * j.hp * j.wp * j.cp, 0);
  for (std::uint64_t p = 0; p < xs[0] * j.hp * j.wp; ++p)
    for (std::uint64_t c = 0; c < xs[3]; ++c)
      j.x[p * j.cp + c] = static_cast<std::int16_t>(std::int32_t{x.data()[p * xs[3] + c]} - zero_point);
  const std::uint64_t taps = s.kh * s.kw;
  j.w.assign(s.out_channels() * taps * j.cp, 0);
  for (std::uint64_t t = 0; t < s.out_channels() * taps; ++t)
    for (std::uint64_t c = 0; c < s.group_depth; ++c)
      j.w[t * j.cp + c] = static_cast<std::int16_t>(w[t * s.group_depth + c]);
  const nd::Shape shape{s.batch, s.out_h, s.out_w, s.out_channels()};
  nd::Array<std::int32_t> sums = nd::Array<std::int32_t>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(shape, sizeof(std::int32_t))), shape);
  j.sums = sums.data_mut();
  const bool wide = einsum_isa() != EinsumIsa::Sse2;
  try_parallel_for_chunks(s.batch * s.out_h, 1, [&](std::uint64_t first, std::uint64_t last) {
    if (wide)
      narrow_avx2::narrow_rows(j, first, last);
    else
      narrow_sse2::narrow_rows(j, first, last);
  });
  return sums;
}

}  // namespace

ConvPath conv_path() { return chosen_path.value_or(ConvPath::Fast); }

ConvPathScope::ConvPathScope(ConvPath path) : previous_(chosen_path) { chosen_path = path; }

ConvPathScope::~ConvPathScope() { chosen_path = previous_; }

template <typename T>
nd::Array<T> conv2d_float_fast(const nd::ArrayView<T>& input, const nd::ArrayView<T>& filter,
                               const nd::ArrayView<T>& bias, std::uint64_t stride_h, std::uint64_t stride_w,
                               std::uint64_t dilation_h, std::uint64_t dilation_w, std::uint64_t groups) {
  const auto plain = [&] {
    return conv2d_float<T>(input, filter, bias, stride_h, stride_w, dilation_h, dilation_w, groups);
  };
  if (bias.ndim() != 1) return plain();
  const std::optional<ConvShape> s = conv_shape(input.shape(), filter.shape(), bias.shape()[0], stride_h, stride_w,
                                                dilation_h, dilation_w, groups);
  if (!s) return plain();
  const std::vector<T> b = first_entries(bias, s->out_channels());
  const RowMajor<T> x(input);
  const RowMajor<T> w(filter);
  if constexpr (std::is_same_v<T, float>) {
    // Adding -0.0 for a skipped term would quieten a signalling NaN bias.
    if (std::any_of(b.begin(), b.end(), is_signalling_nan)) return plain();
    if (zero_terms_vanish(w, b)) return contract_conv(x, w, b, *s, ProductSum<float>{});
    return contract_conv(x, w, b, *s, NonZeroProductSum{});
  } else {
    return contract_conv(x, w, b, *s, Bf16ConvStep{});
  }
}

template <typename T>
nd::Array<T> depthwise_conv2d_float_fast(const nd::ArrayView<T>& input, const nd::ArrayView<T>& filter,
                                         const nd::ArrayView<T>& bias, std::uint64_t stride_h, std::uint64_t stride_w,
                                         std::uint64_t dilation_h, std::uint64_t dilation_w) {
  const auto plain = [&] {
    return depthwise_conv2d_float<T>(input, filter, bias, stride_h, stride_w, dilation_h, dilation_w);
  };
  if (input.ndim() != 4 || filter.ndim() != 3 || bias.ndim() != 1) return plain();
  const auto& is = input.shape();
  const auto& fs = filter.shape();
  const std::uint64_t channels = is[3];
  if (fs[2] != channels || channels == 0 || bias.shape()[0] < channels) return plain();
  const std::uint64_t out_h = conv_output_size(is[1], fs[0], stride_h, dilation_h).first;
  const std::uint64_t out_w = conv_output_size(is[2], fs[1], stride_w, dilation_w).first;
  if (is[0] == 0 || out_h == 0 || out_w == 0) return plain();
  const std::vector<T> b = first_entries(bias, channels);
  if constexpr (std::is_same_v<T, float>)
    if (std::any_of(b.begin(), b.end(), is_signalling_nan)) return plain();
  const auto& xs = input.strides();
  if (xs[3] != 1) return plain();
  const RowMajor<T> w(filter);
  nd::Array<T> out = nd::Array<T>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(nd::Shape{is[0], out_h, out_w, channels}, sizeof(T))),
      nd::Shape{is[0], out_h, out_w, channels});
  const DepthwiseJob<T> job{input.data(), {xs[0], xs[1], xs[2], xs[3]}, w.data(), b.data(), out.data_mut(),
                            out_h, out_w, channels, fs[0], fs[1], stride_h, stride_w, dilation_h, dilation_w};
  if (xs[3] != 1) return plain();
  const EinsumIsa isa = einsum_isa();
  try_parallel_for_chunks(is[0] * out_h, ROWS_PER_ITEM, [&](std::uint64_t first, std::uint64_t last) {
    switch (isa) {
      case EinsumIsa::Avx512:
        depthwise_rows_avx512(job, first, last);
        break;
      case EinsumIsa::Avx2:
        depthwise_rows_avx2(job, first, last);
        break;
      case EinsumIsa::Sse2:
        depthwise_rows_sse2(job, first, last);
        break;
    }
  });
  return out;
}

template <typename T>
nd::Array<T> quantized_conv2d_fast(const ConvRequantParams& params, const nd::ArrayView<T>& input,
                                   const nd::ArrayView<T>& filter, const nd::ArrayView<std::int32_t>& bias,
                                   std::uint64_t stride_h, std::uint64_t stride_w, std::uint64_t dilation_h,
                                   std::uint64_t dilation_w, std::uint64_t groups) {
  const auto plain = [&] {
    return quantized_conv2d<T>(params, input, filter, bias, stride_h, stride_w, dilation_h, dilation_w, groups);
  };
  if (bias.ndim() != 1 || conv_trace_may_be_wanted()) return plain();
  const std::optional<ConvShape> s = conv_shape(input.shape(), filter.shape(), bias.shape()[0], stride_h, stride_w,
                                                dilation_h, dilation_w, groups);
  if (!s) return plain();
  const std::uint64_t out_channels = s->out_channels();
  // The kernel reads its three vectors per channel when the multipliers are
  // one per channel, else their entry 0; shorter vectors are its stops.
  const bool per_channel = params.multipliers.size() == out_channels;
  const std::uint64_t needed = per_channel ? out_channels : 1;
  if (params.multipliers.size() < needed || params.shifts.size() < needed ||
      params.filter_zero_points.size() < needed)
    return plain();
  const auto channel = [per_channel](std::uint64_t oc) { return per_channel ? oc : 0; };

  const nd::Array<std::int32_t> wide = widen_filter(filter).as_standard_layout();
  std::vector<std::int32_t> centred(wide.len());
  const std::uint64_t per_kernel = s->kh * s->kw * s->group_depth;
  for (std::uint64_t i = 0; i < centred.size(); ++i) {
    // A zero point from the model may lie anywhere: such a kernel takes the
    // checked loop.
    const std::int64_t d = std::int64_t{wide.data()[i]} - params.filter_zero_points[channel(i / per_kernel)];
    if (d < -std::numeric_limits<std::int32_t>::max() || d > std::numeric_limits<std::int32_t>::max()) return plain();
    centred[i] = static_cast<std::int32_t>(d);
  }
  const std::vector<std::int32_t> b = first_entries(bias, out_channels);
  const RowMajor<T> x(input);
  const std::uint64_t mx = max_distance(std::span(x.data(), x.len()), params.input_zero_point);
  const std::uint64_t mw = max_magnitude(centred);
  const unsigned __int128 bound = static_cast<unsigned __int128>(per_kernel) * mx * mw + max_magnitude(b);
  // Only a bound below 2^31 proves that no partial sum leaves 32 bits; the
  // checked loop finds the first one that does.
  if (bound >= static_cast<unsigned __int128>(1) << 31) return plain();

  nd::Array<std::int32_t> sums;
  if (s->groups == 1 && mx <= 32767 && mw <= 32767 && s->kh * s->kw <= MAX_NARROW_TAPS) {
    sums = narrow_sums(x, params.input_zero_point, centred, b, *s);
  } else {
    const nd::Array<std::int32_t> w = nd::Array<std::int32_t>::from_vec(wide.shape(), centred);
    sums = contract_conv(subtract_zero_point_map(x.view, params).as_standard_layout(), w, b, *s,
                         ProductSum<std::int32_t>{});
  }
  const nd::Shape out_shape = sums.shape();
  nd::Array<T> out = nd::Array<T>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(out_shape, sizeof(T))), out_shape);
  const std::int32_t* acc = sums.data();
  T* dst = out.data_mut();
  const std::int32_t z_out = params.output_zero_point;
  const std::uint64_t pixels = s->batch * s->out_h * s->out_w;
  // The factors in locals: stores of 8-bit results may alias anything, so
  // members read through `params` would be loaded again per element.
  const std::int32_t* const multipliers = params.multipliers.data();
  const std::int8_t* const shifts = params.shifts.data();
  const std::uint64_t step = per_channel ? 1 : 0;
  try_parallel_for_chunks(pixels, 256, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first * out_channels; i < last * out_channels; i += out_channels) {
      const std::int32_t* sum = acc + i;
      T* to = dst + i;
      for (std::uint64_t oc = 0, c = 0; oc < out_channels; ++oc, c += step) {
        const std::int32_t q = multiply_by_quantized_multiplier(sum[oc], multipliers[c], shifts[c]);
        to[oc] = saturate<T>(static_cast<std::int32_t>(static_cast<std::uint32_t>(q) + static_cast<std::uint32_t>(z_out)));
      }
    }
  });
  return out;
}

#define HALCYTE_CONV_FAST_FLOAT(T)                                                                                  \
  template nd::Array<T> conv2d_float_fast<T>(const nd::ArrayView<T>&, const nd::ArrayView<T>&,                      \
                                             const nd::ArrayView<T>&, std::uint64_t, std::uint64_t, std::uint64_t,  \
                                             std::uint64_t, std::uint64_t);                                         \
  template nd::Array<T> depthwise_conv2d_float_fast<T>(const nd::ArrayView<T>&, const nd::ArrayView<T>&,            \
                                                       const nd::ArrayView<T>&, std::uint64_t, std::uint64_t,       \
                                                       std::uint64_t, std::uint64_t);
HALCYTE_CONV_FAST_FLOAT(float)
HALCYTE_CONV_FAST_FLOAT(bf16)
#undef HALCYTE_CONV_FAST_FLOAT

#define HALCYTE_CONV_FAST_QUANTIZED(T)                                                                                \
  template nd::Array<T> quantized_conv2d_fast<T>(                                                                     \
      const ConvRequantParams&, const nd::ArrayView<T>&, const nd::ArrayView<T>&, const nd::ArrayView<std::int32_t>&, \
      std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
HALCYTE_CONV_FAST_QUANTIZED(std::uint8_t)
HALCYTE_CONV_FAST_QUANTIZED(std::int8_t)
#undef HALCYTE_CONV_FAST_QUANTIZED

}  // namespace halcyte
