#include "executor/ops/conv/pixel_lanes_conv.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "base/isa_sections.hpp"
#include "base/panic.hpp"
#include "executor/arm/plan.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/conv_requant_avx2.hpp"
#include "executor/ops/conv/tile_sums.hpp"

namespace halcyte {
namespace conv_fast_detail {

namespace {

// Elements past the last pair plane that a row's last vector may read: up
// to seven pairs beyond its row's end, which lie in the next row, plane or
// image but past the last one.
constexpr std::uint64_t TAIL_ELEMENTS = 16;

// The vectors of eight pixels of a register tile for `outputs` outputs:
// each output's sums for every vector, the vectors loaded and one weight
// pair in the sixteen registers.
constexpr int tile_vectors(std::uint64_t outputs) {
  return outputs == 1 ? 6 : outputs == 2 ? 4 : outputs <= 4 ? 3 : outputs <= 6 ? 2 : 1;
}

template <typename T>
struct LanesJob {
  const std::int16_t* x;     // [N, P, Hp, Wp, 2], the centred input in planes of channel pairs
  const std::int16_t* w;     // [P, KH, KW, O, 2]
  const std::int32_t* bias;  // [O]
  std::uint64_t pairs, hp, wp;
  ConvShape s;
  const avx2_requant::Lanes* factors;  // one per output
  bool left;                           // some output's shift is positive
  std::int32_t zero_point;
  // Where output (n, y, x, o) goes.
  T* out;
  std::uint64_t image, row, column, channel;
};

HALCYTE_ISA_AVX2_BEGIN

// One row of a channel pair's plane: a[i] and b[i] less the zero point
// (b null: the padding channel, 0), every difference in 16 bits. Where
// `step` is 1 the row is read sixteen columns a turn.
template <typename T>
void centre_pair_row(const T* a, const T* b, std::int64_t step, std::int16_t* to, std::uint64_t count,
                     std::int32_t zero_point) {
  const auto z = static_cast<std::uint16_t>(zero_point);
  const auto centred = [&](T v) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint16_t>(v) - z));
  };
  std::uint64_t i = 0;
  if (step == 1) {
    const __m256i zv = _mm256_set1_epi16(static_cast<short>(z));
    const auto widen = [&](const T* p) {
      const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      return _mm256_sub_epi16(std::is_signed_v<T> ? _mm256_cvtepi8_epi16(codes) : _mm256_cvtepu8_epi16(codes), zv);
    };
    for (; i + 16 <= count; i += 16) {
      const __m256i av = widen(a + i), bv = b != nullptr ? widen(b + i) : _mm256_setzero_si256();
      const __m256i lo = _mm256_unpacklo_epi16(av, bv), hi = _mm256_unpackhi_epi16(av, bv);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 2 * i), _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 2 * i + 16), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
  }
  for (; i < count; ++i) {
    const auto at = static_cast<std::int64_t>(i) * step;
    to[2 * i] = centred(a[at]);
    to[2 * i + 1] = b != nullptr ? centred(b[at]) : std::int16_t{0};
  }
}

// The sums of `count` pixels (at most 8 * G) of output row `oh` of image
// `n` from column `ow` on, for every output, requantized into the output.
// Each input vector loaded serves every output, each weight pair G vectors.
template <int O, int G, typename T>
inline void lanes_tile(const LanesJob<T>& j, std::uint64_t n, std::uint64_t oh, std::uint64_t ow, std::uint64_t count) {
  const ConvShape& s = j.s;
  __m256i acc[O][G];
#pragma GCC unroll 8
  for (int o = 0; o < O; ++o)
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc[o][g] = _mm256_set1_epi32(j.bias[o]);
  const std::uint64_t plane = j.hp * j.wp * 2, line = s.dh * j.wp * 2, tap = s.dw * 2;
  const std::int16_t* base = j.x + n * j.pairs * plane + (oh * s.sh * j.wp + ow) * 2;
  const std::int16_t* w = j.w;
  for (std::uint64_t p = 0; p < j.pairs; ++p, base += plane)
    for (std::uint64_t i = 0; i < s.kh; ++i)
      for (std::uint64_t k = 0; k < s.kw; ++k, w += 2 * O) {
        const std::int16_t* x = base + i * line + k * tap;
        __m256i xv[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) xv[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 16 * g));
#pragma GCC unroll 8
        for (int o = 0; o < O; ++o) {
          std::int32_t pair;
          std::memcpy(&pair, w + 2 * o, sizeof pair);
          const __m256i wv = _mm256_set1_epi32(pair);
#pragma GCC unroll 8
          for (int g = 0; g < G; ++g) acc[o][g] = _mm256_add_epi32(acc[o][g], _mm256_madd_epi16(xv[g], wv));
        }
      }
  const __m256i zero_point = _mm256_set1_epi32(j.zero_point);
  T* at = j.out + n * j.image + oh * j.row + ow * j.column;
  for (int o = 0; o < O; ++o)
    for (int g = 0; g < G; ++g) {
      const std::uint64_t kept = std::min<std::uint64_t>(8, count - 8 * g);
      const __m256i v = j.left ? avx2_requant::apply<true>(acc[o][g], j.factors[o])
                               : avx2_requant::apply<false>(acc[o][g], j.factors[o]);
      T* to = at + o * j.channel + 8 * g * j.column;
      // Only the tile's own pixels: a neighbouring piece's thread may be
      // writing the rest of the line.
      if (j.column == 1 && kept == 8) {
        avx2_requant::store_saturated(to, v, zero_point);
        continue;
      }
      T lanes[8];
      avx2_requant::store_saturated(lanes, v, zero_point);
      for (std::uint64_t l = 0; l < kept; ++l) to[l * j.column] = lanes[l];
    }
}

// The last pixels of a piece, fewer than a whole tile, in as few vectors.
template <int O, int G, typename T>
inline void lanes_tail(const LanesJob<T>& j, std::uint64_t n, std::uint64_t oh, std::uint64_t ow, std::uint64_t count) {
  if constexpr (G > 0) {
    if ((count + 7) / 8 == G)
      lanes_tile<O, G>(j, n, oh, ow, count);
    else
      lanes_tail<O, G - 1>(j, n, oh, ow, count);
  }
}

template <int O, typename T>
void lanes_piece(const LanesJob<T>& j, const RowPieces::Item& p) {
  constexpr int G = tile_vectors(O);
  const std::uint64_t n = p.row / j.s.out_h, oh = p.row % j.s.out_h;
  std::uint64_t ow = p.first;
  for (; ow + 8 * G <= p.last; ow += 8 * G) lanes_tile<O, G>(j, n, oh, ow, 8 * G);
  if (ow < p.last) lanes_tail<O, G>(j, n, oh, ow, p.last - ow);
}

template <typename T>
void lanes_conv(const LanesJob<T>& j) {
  const std::uint64_t outputs = j.s.out_channels();
  const RowPieces pieces(j.s.batch * j.s.out_h, j.s.out_w, 8 * static_cast<std::uint64_t>(tile_vectors(outputs)));
  const auto each = [&](auto piece) {
    try_parallel_for_chunks(pieces.items(), 1, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t i = first; i < last; ++i) piece(j, pieces.at(i));
    });
  };
  switch (outputs) {
    case 1: return each(lanes_piece<1, T>);
    case 2: return each(lanes_piece<2, T>);
    case 3: return each(lanes_piece<3, T>);
    case 4: return each(lanes_piece<4, T>);
    case 5: return each(lanes_piece<5, T>);
    case 6: return each(lanes_piece<6, T>);
    case 7: return each(lanes_piece<7, T>);
    default: check(false, "the pixel lanes take 1 to 7 outputs");
  }
}

// Not a std::vector, as in requantize_channels: under the target pragma its
// storage would be 16-byte aligned.
std::unique_ptr<avx2_requant::Lanes[]> output_factors(const ChannelFactors& f, std::uint64_t outputs) {
  std::unique_ptr<avx2_requant::Lanes[]> out = std::make_unique<avx2_requant::Lanes[]>(outputs);
  for (std::uint64_t o = 0; o < outputs; ++o) {
    const std::uint64_t k = f.per_channel ? o : 0;
    out[o] = avx2_requant::lanes(_mm256_set1_epi32(f.multipliers[k]), _mm256_set1_epi32(f.shifts[k]));
  }
  return out;
}

static_assert(sizeof(avx2_requant::Lanes) == PIXEL_LANES_FACTOR_BYTES);

HALCYTE_ISA_AVX2_END

}  // namespace

NarrowWeights pixel_lanes_weights(const std::int32_t* w, const std::vector<std::int32_t>& bias,
                                  const KernelGeometry& g) {
  const std::uint64_t depth = g.group_depth, pairs = (depth + 1) / 2;
  const std::uint64_t outputs = g.out_channels(), taps = g.kh * g.kw;
  NarrowWeights out{nd::Array<std::int16_t>::zeros(nd::Shape{pairs * taps * outputs * 2}),
                    std::vector<std::int32_t>(bias.begin(), bias.begin() + static_cast<std::ptrdiff_t>(outputs))};
  std::int16_t* to = out.kernels.data_mut();
  for (std::uint64_t o = 0; o < outputs; ++o)
    for (std::uint64_t t = 0; t < taps; ++t)
      for (std::uint64_t c = 0; c < depth; ++c)
        to[((c / 2 * taps + t) * outputs + o) * 2 + c % 2] = static_cast<std::int16_t>(w[(o * taps + t) * depth + c]);
  return out;
}

std::uint64_t pixel_lanes_scratch(std::uint64_t images, std::uint64_t hp, std::uint64_t wp, std::uint64_t depth) {
  return multiply_amounts(
      {add_amounts({multiply_amounts({images, (depth + 1) / 2, hp, wp, 2}), TAIL_ELEMENTS}), sizeof(std::int16_t)});
}

template <typename T>
nd::Array<T> pixel_lanes_conv(const nd::ArrayView<T>& x, std::int32_t zero_point, const NarrowWeights& w,
                              const ConvShape& s, const ChannelFactors& factors, bool planes) {
  const std::uint64_t outputs = s.out_channels();
  const std::uint64_t used = factors.per_channel ? outputs : 1;
  check(factors.multipliers.size() >= used && factors.shifts.size() >= used, "a multiplier and a shift per channel");
  check_requant_shifts(factors.shifts.first(used));
  const nd::Shape& xs = x.shape();
  const nd::Strides& st = x.strides();
  const std::uint64_t hp = xs[1], wp = xs[2], depth = xs[3], pairs = (depth + 1) / 2;
  const std::uint64_t elements = pixel_lanes_scratch(xs[0], hp, wp, depth) / sizeof(std::int16_t);
  nd::Array<std::int16_t> centred = nd::Array<std::int16_t>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(nd::Shape{elements}, sizeof(std::int16_t))),
      nd::Shape{elements});
  std::int16_t* c = centred.data_mut();
  std::fill_n(c + elements - TAIL_ELEMENTS, TAIL_ELEMENTS, std::int16_t{0});
  // One item per line of a pair plane, over the threads where the input is
  // large (U-Net's 320 channels at 64 x 64 are a tenth of the call).
  const std::uint64_t lines = xs[0] * pairs * hp;
  const auto centre = [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t l = first; l < last; ++l) {
      const std::uint64_t n = l / (pairs * hp), p = l / hp % pairs, y = l % hp;
      const T* a = x.data() + static_cast<std::int64_t>(n) * st[0] + static_cast<std::int64_t>(y) * st[1] +
                   static_cast<std::int64_t>(2 * p) * st[3];
      centre_pair_row<T>(a, 2 * p + 1 < depth ? a + st[3] : nullptr, st[2], c + l * wp * 2, wp, zero_point);
    }
  };
  if (splits_elements(x.len()))
    try_parallel_for_chunks(lines, std::max<std::uint64_t>(1, 4096 / std::max<std::uint64_t>(wp, 1)), centre);
  else
    centre(0, lines);

  const nd::Shape shape{s.batch, s.out_h, s.out_w, outputs};
  std::shared_ptr<nd::Memory> memory = nd::Memory::allocate_for_overwrite(nd::checked_byte_len(shape, sizeof(T)));
  const std::uint64_t plane = s.out_h * s.out_w;
  const std::unique_ptr<avx2_requant::Lanes[]> lanes = output_factors(factors, outputs);
  const auto shifts = factors.shifts.first(used);
  LanesJob<T> j{c,
                w.kernels.data(),
                w.bias.data(),
                pairs,
                hp,
                wp,
                s,
                lanes.get(),
                std::any_of(shifts.begin(), shifts.end(), [](std::int8_t v) { return v > 0; }),
                factors.output_zero_point,
                reinterpret_cast<T*>(memory->data_mut()),
                outputs * plane,
                planes ? s.out_w : s.out_w * outputs,
                planes ? 1 : outputs,
                planes ? plane : 1};
  lanes_conv(j);
  if (!planes) return nd::Array<T>::from_storage(std::move(memory), shape);
  return nd::Array<T>::from_storage(
      std::move(memory), 0, shape,
      nd::Strides{static_cast<std::int64_t>(outputs * plane), static_cast<std::int64_t>(s.out_w), 1,
                  static_cast<std::int64_t>(plane)});
}

template nd::Array<std::uint8_t> pixel_lanes_conv<std::uint8_t>(const nd::ArrayView<std::uint8_t>&, std::int32_t,
                                                                const NarrowWeights&, const ConvShape&,
                                                                const ChannelFactors&, bool);
template nd::Array<std::int8_t> pixel_lanes_conv<std::int8_t>(const nd::ArrayView<std::int8_t>&, std::int32_t,
                                                              const NarrowWeights&, const ConvShape&,
                                                              const ChannelFactors&, bool);

}  // namespace conv_fast_detail
}  // namespace halcyte
