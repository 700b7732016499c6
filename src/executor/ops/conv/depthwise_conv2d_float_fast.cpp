#include "executor/ops/conv/conv_fast.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "base/isa_sections.hpp"
#include "base/small_types.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/conv/conv_float_terms.hpp"
#include "executor/ops/conv/conv_weights.hpp"
#include "npu_alu/float_conv.hpp"
#include "npu_alu/shape.hpp"

namespace halcyte {

namespace {

using namespace conv_fast_detail;

// Output elements per item of the element loops.
constexpr std::uint64_t ROWS_PER_ITEM = 4;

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
  // f32: every product is added, zero terms too (conv_float_terms.hpp).
  bool plain_sum;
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
            acc = acc + (j.plain_sum ? x * w : nonzero_product(x, w));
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
              if (j.plain_sum) {
                acc = acc + x * w;
              } else {
                const U skip = (U)((x == F{}) | (w == F{}));
                acc = acc + (F)(((U)(x * w) & ~skip) | (skip & 0x80000000u));
              }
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
// all lie inside (P at a time and, with HALVES, what is left of them in runs
// of P / 2, P / 4, ... down to 2), the others one at a time.
template <std::uint64_t P, bool HALVES = false, typename T, typename Body>
[[gnu::always_inline]] inline void depthwise_pixels(const DepthwiseJob<T>& j, std::uint64_t row, Body body) {
  const std::uint64_t n = row / j.out_h, oh = row % j.out_h;
  for (std::uint64_t ow = 0; ow < j.out_w;) {
    TapRange taps;
    const std::int64_t at = depthwise_window(j, n, oh, ow, taps);
    std::uint64_t count = 1;
    if (ow >= j.full_w0)
      for (std::uint64_t run = P; run > 1 && count == 1; run = HALVES ? run / 2 : 1)
        if (ow + run <= j.full_w1) count = run;
    body(ow, count, at, taps);
    ow += count;
  }
}

// The input step between the pixels of a tile of P. A row holds P pixels
// whenever P > 1, so the step stays inside the input; a lone pixel's stride
// may be any the model gives, and is never multiplied.
template <int P, typename T>
std::int64_t tile_pixel_step(const DepthwiseJob<T>& j) {
  return P > 1 ? static_cast<std::int64_t>(j.sw) * j.xs[2] : 0;
}

HALCYTE_ISA_AVX512_BEGIN
template <int P, bool PLAIN>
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
      const __mmask16 taken = PLAIN ? lanes : _mm512_mask_cmp_ps_mask(lanes, wv, zero, _CMP_NEQ_UQ);
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p) {
        const __m512 xv = _mm512_maskz_loadu_ps(lanes, xt + p * pixel_step);
        if constexpr (PLAIN) {
          acc[p] = _mm512_add_ps(acc[p], _mm512_mul_ps(xv, wv));
        } else {
          const __mmask16 term = _mm512_mask_cmp_ps_mask(taken, xv, zero, _CMP_NEQ_UQ);
          acc[p] = _mm512_mask_add_ps(acc[p], term, acc[p], _mm512_mul_ps(xv, wv));
        }
      }
    }
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) _mm512_mask_storeu_ps(out + p * j.channels, lanes, acc[p]);
}

// The three-tap tile on 16 lanes, those past the channels masked off.
namespace tile3_avx512 {
using Vec = __m512;
using Lanes = __mmask16;
using Terms = __mmask16;  // the lanes whose terms are added
[[gnu::always_inline]] inline Vec load(Lanes lanes, const float* from) { return _mm512_maskz_loadu_ps(lanes, from); }
[[gnu::always_inline]] inline void store(Lanes lanes, float* to, Vec v) { _mm512_mask_storeu_ps(to, lanes, v); }
[[gnu::always_inline]] inline Terms weight_terms(Lanes lanes, Vec w) {
  return _mm512_mask_cmp_ps_mask(lanes, w, _mm512_setzero_ps(), _CMP_NEQ_UQ);
}
[[gnu::always_inline]] inline Terms input_terms(Vec x) {
  return _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_NEQ_UQ);
}
[[gnu::always_inline]] inline Vec add_plain(Vec acc, Vec x, Vec w) { return _mm512_add_ps(acc, _mm512_mul_ps(x, w)); }
[[gnu::always_inline]] inline Vec add_terms(Vec acc, Terms w_terms, Terms x_terms, Vec x, Vec w) {
  return _mm512_mask_add_ps(acc, _kand_mask16(w_terms, x_terms), acc, _mm512_mul_ps(x, w));
}
#include "executor/ops/conv/depthwise_float_tile3.hpp"
}  // namespace tile3_avx512

// The tiles of one block of 16 channels over `count` pixels: with S (as for
// depthwise_rows_avx2) 8, 4, 2 or 1, else 8 or 1.
template <bool PLAIN, int S>
[[gnu::always_inline]] inline void depthwise_block_avx512(const DepthwiseJob<float>& j, std::uint64_t count,
                                                          const float* x, const TapRange& t, const float* w,
                                                          __m512 bias, __mmask16 lanes, float* out) {
  if constexpr (S != 0) {
    switch (count) {
      case 8: tile3_avx512::tile3<8, S, PLAIN>(j, x, t, w, bias, lanes, out); return;
      case 4: tile3_avx512::tile3<4, S, PLAIN>(j, x, t, w, bias, lanes, out); return;
      case 2: tile3_avx512::tile3<2, S, PLAIN>(j, x, t, w, bias, lanes, out); return;
      default: break;
    }
  } else if (count == 8) {
    depthwise_tile_avx512<8, PLAIN>(j, x, t, w, bias, lanes, out);
    return;
  }
  depthwise_tile_avx512<1, PLAIN>(j, x, t, w, bias, lanes, out);
}

// Every channel in blocks of 16 lanes, the last block's lanes past the
// channels masked off.
template <bool PLAIN, int S>
void depthwise_rows_avx512(const DepthwiseJob<float>& j, std::uint64_t first, std::uint64_t last) {
  constexpr std::uint64_t PIXELS = 8;
  const std::uint64_t c = j.channels, blocks = (c + 15) / 16;
  const auto tail = static_cast<__mmask16>(c % 16 == 0 ? 0xffffu : (1u << (c % 16)) - 1);
  for (std::uint64_t row = first; row < last; ++row) {
    float* out_row = j.out + row * j.out_w * c;
    depthwise_pixels<PIXELS, S != 0>(
        j, row, [&](std::uint64_t ow, std::uint64_t count, std::int64_t at, const TapRange& t) {
          for (std::uint64_t b = 0; b < blocks; ++b) {
            const __mmask16 lanes = b + 1 == blocks ? tail : static_cast<__mmask16>(0xffffu);
            const std::uint64_t c0 = b * 16;
            depthwise_block_avx512<PLAIN, S>(j, count, j.x + at + static_cast<std::int64_t>(c0), t, j.kernels + c0,
                                             _mm512_maskz_loadu_ps(lanes, j.bias + c0), lanes, out_row + ow * c + c0);
          }
        });
  }
}

// depthwise_rows_avx512 for the job's window.
template <bool PLAIN>
void depthwise_rows_avx512_for(const DepthwiseJob<float>& j, std::uint64_t first, std::uint64_t last) {
  if (j.kw == 3 && j.dw == 1 && j.sw == 1) return depthwise_rows_avx512<PLAIN, 1>(j, first, last);
  if (j.kw == 3 && j.dw == 1 && j.sw == 2) return depthwise_rows_avx512<PLAIN, 2>(j, first, last);
  depthwise_rows_avx512<PLAIN, 0>(j, first, last);
}
HALCYTE_ISA_AVX512_END

HALCYTE_ISA_AVX2_BEGIN
template <int P, bool PLAIN>
[[gnu::always_inline]] inline void depthwise_tile_avx2(const DepthwiseJob<float>& j, const float* x, const TapRange& t,
                                                       const float* w, __m256 bias, float* out) {
  const __m256 zero = _mm256_setzero_ps();
  const std::int64_t pixel_step = tile_pixel_step<P>(j);
  __m256 acc[P];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) acc[p] = bias;
  // The taps' offsets by steps, not products.
  const std::int64_t row_step = static_cast<std::int64_t>(j.dh) * j.xs[1];
  const std::int64_t column_step = static_cast<std::int64_t>(j.dw) * j.xs[2];
  std::int64_t x_row = static_cast<std::int64_t>(t.i0) * row_step + static_cast<std::int64_t>(t.k0) * column_step;
  std::uint64_t w_row = (t.i0 * j.kw + t.k0) * j.channels;
  for (std::uint64_t i = t.i0; i < t.i1; ++i, x_row += row_step, w_row += j.kw * j.channels) {
    std::int64_t xk = x_row;
    std::uint64_t wk = w_row;
    for (std::uint64_t k = t.k0; k < t.k1; ++k, xk += column_step, wk += j.channels) {
      const float* xt = x + xk;
      const __m256 wv = _mm256_loadu_ps(w + wk);
      const __m256 w_zero = _mm256_cmp_ps(wv, zero, _CMP_EQ_OQ);
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p) {
        const __m256 xv = _mm256_loadu_ps(xt + p * pixel_step);
        if constexpr (PLAIN) {
          acc[p] = _mm256_add_ps(acc[p], _mm256_mul_ps(xv, wv));
        } else {
          const __m256 skip = _mm256_or_ps(_mm256_cmp_ps(xv, zero, _CMP_EQ_OQ), w_zero);
          acc[p] = _mm256_blendv_ps(_mm256_add_ps(acc[p], _mm256_mul_ps(xv, wv)), acc[p], skip);
        }
      }
    }
  }
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) _mm256_storeu_ps(out + p * j.channels, acc[p]);
}

// The three-tap tile on 8 lanes, every one a channel.
namespace tile3_avx2 {
using Vec = __m256;
struct Lanes {};
using Terms = __m256;  // the lanes whose terms are skipped, all ones
[[gnu::always_inline]] inline Vec load(Lanes, const float* from) { return _mm256_loadu_ps(from); }
[[gnu::always_inline]] inline void store(Lanes, float* to, Vec v) { _mm256_storeu_ps(to, v); }
[[gnu::always_inline]] inline Terms weight_terms(Lanes, Vec w) {
  return _mm256_cmp_ps(w, _mm256_setzero_ps(), _CMP_EQ_OQ);
}
[[gnu::always_inline]] inline Terms input_terms(Vec x) { return _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_EQ_OQ); }
[[gnu::always_inline]] inline Vec add_plain(Vec acc, Vec x, Vec w) { return _mm256_add_ps(acc, _mm256_mul_ps(x, w)); }
[[gnu::always_inline]] inline Vec add_terms(Vec acc, Terms w_terms, Terms x_terms, Vec x, Vec w) {
  return _mm256_blendv_ps(_mm256_add_ps(acc, _mm256_mul_ps(x, w)), acc, _mm256_or_ps(x_terms, w_terms));
}
#include "executor/ops/conv/depthwise_float_tile3.hpp"
}  // namespace tile3_avx2

// The tiles of one block of 8 channels over `count` pixels (8, 4, 2 or 1).
template <bool PLAIN, int S>
[[gnu::always_inline]] inline void depthwise_block_avx2(const DepthwiseJob<float>& j, std::uint64_t count,
                                                        const float* x, const TapRange& t, const float* w, __m256 bias,
                                                        float* out) {
  if constexpr (S != 0) {
    switch (count) {
      case 8: tile3_avx2::tile3<8, S, PLAIN>(j, x, t, w, bias, {}, out); return;
      case 4: tile3_avx2::tile3<4, S, PLAIN>(j, x, t, w, bias, {}, out); return;
      case 2: tile3_avx2::tile3<2, S, PLAIN>(j, x, t, w, bias, {}, out); return;
      default: break;
    }
  } else {
    switch (count) {
      case 8: depthwise_tile_avx2<8, PLAIN>(j, x, t, w, bias, out); return;
      case 4: depthwise_tile_avx2<4, PLAIN>(j, x, t, w, bias, out); return;
      case 2: depthwise_tile_avx2<2, PLAIN>(j, x, t, w, bias, out); return;
      default: break;
    }
  }
  depthwise_tile_avx2<1, PLAIN>(j, x, t, w, bias, out);
}

// Blocks of 8 channels; the channels past the last block one at a time. S
// is the stride of windows three taps across at dilation 1 (1 or 2), 0 for
// any other.
template <bool PLAIN, int S>
void depthwise_rows_avx2(const DepthwiseJob<float>& j, std::uint64_t first, std::uint64_t last) {
  constexpr std::uint64_t PIXELS = 8;
  const std::uint64_t c = j.channels, blocks_end = c - c % 8;
  for (std::uint64_t row = first; row < last; ++row) {
    float* out_row = j.out + row * j.out_w * c;
    depthwise_pixels<PIXELS, true>(
        j, row, [&](std::uint64_t ow, std::uint64_t count, std::int64_t at, const TapRange& t) {
          for (std::uint64_t c0 = 0; c0 < blocks_end; c0 += 8)
            depthwise_block_avx2<PLAIN, S>(j, count, j.x + at + static_cast<std::int64_t>(c0), t, j.kernels + c0,
                                           _mm256_loadu_ps(j.bias + c0), out_row + ow * c + c0);
        });
    if (blocks_end < c) depthwise_channels(j, row, blocks_end);
  }
}

// depthwise_rows_avx2 for the job's window.
template <bool PLAIN>
void depthwise_rows_avx2_for(const DepthwiseJob<float>& j, std::uint64_t first, std::uint64_t last) {
  if (j.kw == 3 && j.dw == 1 && j.sw == 1) return depthwise_rows_avx2<PLAIN, 1>(j, first, last);
  if (j.kw == 3 && j.dw == 1 && j.sw == 2) return depthwise_rows_avx2<PLAIN, 2>(j, first, last);
  depthwise_rows_avx2<PLAIN, 0>(j, first, last);
}
HALCYTE_ISA_AVX2_END

template <typename T>
void depthwise_rows_sse2(const DepthwiseJob<T>& j, std::uint64_t first, std::uint64_t last) {
  depthwise_rows<16>(j, first, last);
}

}  // namespace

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
  bool plain_sum = false;
  if constexpr (std::is_same_v<T, float>) {
    const std::span<const float> kernels(w.data(), w.len());
    plain_sum = none_negative_zero(b) &&
                (all_nonzero_finite(kernels) || (all_finite(kernels) && input.is_standard_layout() &&
                                                 all_finite(std::span<const float>(input.data(), input.len()))));
  }
  // The columns whose windows lie inside the input are one run.
  const auto inside = [&](std::uint64_t ow) {
    return ow * sw >= padding.left && ow * sw - padding.left + (fs[1] - 1) * dw < in_w;
  };
  std::uint64_t full_w0 = 0;
  while (full_w0 < out_w && !inside(full_w0)) ++full_w0;
  std::uint64_t full_w1 = full_w0;
  while (full_w1 < out_w && inside(full_w1)) ++full_w1;
  const DepthwiseJob<T> job{
      .x = input.data(),
      .xs = {xs[0], xs[1], xs[2], 1},
      .kernels = w.data(),
      .bias = b.data(),
      .out = out.data_mut(),
      .out_h = out_h,
      .out_w = out_w,
      .channels = channels,
      .kh = fs[0],
      .kw = fs[1],
      .sh = sh,
      .sw = sw,
      .dh = dh,
      .dw = dw,
      .in_h = in_h,
      .in_w = in_w,
      .top = padding.top,
      .left = padding.left,
      .full_w0 = full_w0,
      .full_w1 = full_w1,
      .plain_sum = plain_sum,
  };
  const KernelIsa isa = kernel_isa();
  try_parallel_for_chunks(is[0] * out_h, ROWS_PER_ITEM, [&](std::uint64_t first, std::uint64_t last) {
    if constexpr (std::is_same_v<T, float>) {
      switch (isa) {
        case KernelIsa::Avx512:
          job.plain_sum ? depthwise_rows_avx512_for<true>(job, first, last)
                        : depthwise_rows_avx512_for<false>(job, first, last);
          return;
        case KernelIsa::Avx2:
          job.plain_sum ? depthwise_rows_avx2_for<true>(job, first, last)
                        : depthwise_rows_avx2_for<false>(job, first, last);
          return;
        case KernelIsa::Sse2: break;
      }
    }
    depthwise_rows_sse2(job, first, last);
  });
  return out;
}

#define HALCYTE_CONV_FAST_DEPTHWISE(T)                  \
  template nd::Array<T> depthwise_conv2d_float_fast<T>( \
      const nd::ArrayView<T>&, const Padding&, const nd::ArrayView<T>&, const nd::ArrayView<T>&, const ConvWindow&);
HALCYTE_CONV_FAST_DEPTHWISE(float)
HALCYTE_CONV_FAST_DEPTHWISE(bf16)
#undef HALCYTE_CONV_FAST_DEPTHWISE

}  // namespace halcyte
