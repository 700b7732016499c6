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
#include "npu_alu/widening.hpp"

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
  const std::int16_t* w;     // [P, KH, KW, O, 2]
  const std::int32_t* bias;  // [O]
  std::uint64_t pairs;
  ConvShape s;
  const avx2_requant::Lanes* factors;  // one per output
  bool left;                           // some output's shift is positive
  std::int32_t zero_point;
  // Where output (n, y, x, o) goes.
  T* out;
  std::uint64_t image, row, column, channel;
};

// The input rows and columns the windows of `rows` output rows and of
// `columns` output columns cover (columns one apart).
std::uint64_t staged_rows(const ConvShape& s, std::uint64_t rows) { return (rows - 1) * s.sh + (s.kh - 1) * s.dh + 1; }
std::uint64_t staged_columns(const ConvShape& s, std::uint64_t columns) { return columns + (s.kw - 1) * s.dw; }

// The items of the pool: bands of output rows of one image times pieces of
// their columns, each staging its windows' input, which then stays in the
// second-level cache while its rows are summed. Staged whole, U-Net's
// input at 128 x 128 took as long as its sums: each call's new pages, and
// the staged bytes read back from memory.
struct LanesItems {
  std::uint64_t band, piece;    // output rows and columns of an item
  std::uint64_t bands, pieces;  // of an image, of a row
  std::uint64_t elements;       // staged by the largest item
};

// What an item stages at most.
constexpr std::uint64_t STAGE_BYTES = std::uint64_t{256} << 10;

LanesItems lanes_items(const ConvShape& s, std::uint64_t pairs, std::uint64_t workers) {
  const std::uint64_t tile = 8 * static_cast<std::uint64_t>(tile_vectors(s.out_channels()));
  const auto elements = [&](std::uint64_t band, std::uint64_t piece) {
    return add_amounts({multiply_amounts({pairs, staged_rows(s, band), staged_columns(s, piece), 2}), TAIL_ELEMENTS});
  };
  const auto fits = [&](std::uint64_t band, std::uint64_t piece) {
    return multiply_amounts({elements(band, piece), sizeof(std::int16_t)}) <= STAGE_BYTES;
  };
  const std::uint64_t rows = s.batch * s.out_h,
                      wanted = RowPieces::ITEMS_PER_THREAD * std::max<std::uint64_t>(workers, 1);
  std::uint64_t piece = rows < wanted ? RowPieces(rows, s.out_w, tile, workers).piece : s.out_w;
  std::uint64_t band = std::max<std::uint64_t>(std::min(rows / wanted, s.out_h), 1);
  // Below four rows a band stages a 3x3 window's rows 1.5 times over and
  // more: narrower pieces keep four where the rows are wide.
  const std::uint64_t least = std::min<std::uint64_t>(band, 4);
  if (!fits(least, piece) && piece > tile) {
    const std::uint64_t per_column = multiply_amounts({pairs, staged_rows(s, least), 2, sizeof(std::int16_t)});
    const std::uint64_t columns = STAGE_BYTES / per_column, halo = staged_columns(s, 1) - 1;
    piece = std::clamp<std::uint64_t>((columns > halo ? columns - halo : 0) / tile * tile, tile, piece);
  }
  while (band > 1 && !fits(band, piece)) --band;
  return {band, piece, (s.out_h + band - 1) / band, (s.out_w + piece - 1) / piece, elements(band, piece)};
}

// An item's input, centred into planes of channel pairs [P, rows, columns,
// 2]: the windows of its output rows and columns only.
struct Staged {
  const std::int16_t* x;
  std::uint64_t plane, pitch;  // elements between pair planes and between rows
};

HALCYTE_ISA_AVX2_BEGIN

// One row of a channel pair's plane: a[i] and b[i] less the zero point
// (b null: the padding channel, 0), every difference in 16 bits. Where
// `step` is 1 the row is read sixteen columns a turn.
template <typename T>
void centre_pair_row(const T* a, const T* b, std::int64_t step, std::int16_t* to, std::uint64_t count,
                     std::int32_t zero_point) {
  // Every difference fits 16 bits, so the 32-bit one cut to 16 is exact.
  const auto centred = [&](T v) { return static_cast<std::int16_t>(code_minus(v, zero_point)); };
  std::uint64_t i = 0;
  if (step == 1) {
    const __m256i zv = _mm256_set1_epi16(static_cast<short>(zero_point));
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

// The input of output rows [r0, r1) of image n, columns [c0, c1), centred
// into `to` as Staged lays it out; `x` [N, Hp, Wp, C] with its padding.
template <typename T>
Staged stage(const nd::ArrayView<T>& x, std::int32_t zero_point, const ConvShape& s, std::uint64_t n, std::uint64_t r0,
             std::uint64_t r1, std::uint64_t c0, std::uint64_t c1, std::int16_t* to) {
  const nd::Strides& st = x.strides();
  const std::uint64_t depth = x.shape()[3], pairs = (depth + 1) / 2;
  const std::uint64_t rows = staged_rows(s, r1 - r0), columns = staged_columns(s, c1 - c0);
  const Staged in{to, rows * columns * 2, columns * 2};
  for (std::uint64_t p = 0; p < pairs; ++p)
    for (std::uint64_t y = 0; y < rows; ++y) {
      const T* a = x.data() + static_cast<std::int64_t>(n) * st[0] + static_cast<std::int64_t>(r0 * s.sh + y) * st[1] +
                   static_cast<std::int64_t>(c0) * st[2] + static_cast<std::int64_t>(2 * p) * st[3];
      centre_pair_row<T>(a, 2 * p + 1 < depth ? a + st[3] : nullptr, st[2], to + p * in.plane + y * in.pitch, columns,
                         zero_point);
    }
  std::fill_n(to + pairs * in.plane, TAIL_ELEMENTS, std::int16_t{0});
  return in;
}

// The sums of `count` pixels (at most 8 * G) whose first window starts at
// `x` of the staged input, for every output, requantized to `at` on. Each
// input vector loaded serves every output, each weight pair G vectors.
template <int O, int G, typename T>
inline void lanes_tile(const LanesJob<T>& j, const Staged& in, const std::int16_t* base, T* at, std::uint64_t count) {
  const ConvShape& s = j.s;
  __m256i acc[O][G];
#pragma GCC unroll 8
  for (int o = 0; o < O; ++o)
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc[o][g] = _mm256_set1_epi32(j.bias[o]);
  const std::uint64_t line = s.dh * in.pitch, tap = s.dw * 2;
  const std::int16_t* w = j.w;
  for (std::uint64_t p = 0; p < j.pairs; ++p, base += in.plane)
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

// The last pixels of a row, fewer than a whole tile, in as few vectors.
template <int O, int G, typename T>
inline void lanes_tail(const LanesJob<T>& j, const Staged& in, const std::int16_t* base, T* at, std::uint64_t count) {
  if constexpr (G > 0) {
    if ((count + 7) / 8 == G)
      lanes_tile<O, G>(j, in, base, at, count);
    else
      lanes_tail<O, G - 1>(j, in, base, at, count);
  }
}

// Output rows [r0, r1) of image n, columns [c0, c1), from their staged
// input.
template <int O, typename T>
void lanes_rows(const LanesJob<T>& j, const Staged& in, std::uint64_t n, std::uint64_t r0, std::uint64_t r1,
                std::uint64_t c0, std::uint64_t c1) {
  constexpr int G = tile_vectors(O);
  for (std::uint64_t oh = r0; oh < r1; ++oh) {
    const std::int16_t* row = in.x + (oh - r0) * j.s.sh * in.pitch;
    T* out = j.out + n * j.image + oh * j.row;
    std::uint64_t ow = c0;
    for (; ow + 8 * G <= c1; ow += 8 * G) lanes_tile<O, G>(j, in, row + (ow - c0) * 2, out + ow * j.column, 8 * G);
    if (ow < c1) lanes_tail<O, G>(j, in, row + (ow - c0) * 2, out + ow * j.column, c1 - ow);
  }
}

template <typename T>
using RowsKernel = void (*)(const LanesJob<T>&, const Staged&, std::uint64_t, std::uint64_t, std::uint64_t,
                            std::uint64_t, std::uint64_t);

template <typename T>
RowsKernel<T> rows_kernel(std::uint64_t outputs) {
  switch (outputs) {
    case 1: return lanes_rows<1, T>;
    case 2: return lanes_rows<2, T>;
    case 3: return lanes_rows<3, T>;
    case 4: return lanes_rows<4, T>;
    case 5: return lanes_rows<5, T>;
    case 6: return lanes_rows<6, T>;
    case 7: return lanes_rows<7, T>;
    default: check(false, "the pixel lanes take 1 to 7 outputs"); return nullptr;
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

std::uint64_t pixel_lanes_scratch(const ConvShape& s, std::uint64_t depth, std::uint64_t workers) {
  const LanesItems items = lanes_items(s, (depth + 1) / 2, workers);
  const std::uint64_t held = std::min(std::max<std::uint64_t>(workers, 1), s.batch * items.bands * items.pieces);
  return multiply_amounts({held, items.elements, sizeof(std::int16_t)});
}

template <typename T>
nd::Array<T> pixel_lanes_conv(const nd::ArrayView<T>& x, std::int32_t zero_point, const NarrowWeights& w,
                              const ConvShape& s, const ChannelFactors& factors, bool planes) {
  const std::uint64_t outputs = s.out_channels();
  const std::uint64_t used = factors.per_channel ? outputs : 1;
  check(factors.multipliers.size() >= used && factors.shifts.size() >= used, "a multiplier and a shift per channel");
  check_requant_shifts(factors.shifts.first(used));
  const std::uint64_t pairs = (x.shape()[3] + 1) / 2;
  const nd::Shape shape{s.batch, s.out_h, s.out_w, outputs};
  std::shared_ptr<nd::Memory> memory = nd::Memory::allocate_for_overwrite(nd::checked_byte_len(shape, sizeof(T)));
  const std::uint64_t plane = s.out_h * s.out_w;
  const std::unique_ptr<avx2_requant::Lanes[]> lanes = output_factors(factors, outputs);
  const auto shifts = factors.shifts.first(used);
  const LanesJob<T> j{w.kernels.data(),
                      w.bias.data(),
                      pairs,
                      s,
                      lanes.get(),
                      std::any_of(shifts.begin(), shifts.end(), [](std::int8_t v) { return v > 0; }),
                      factors.output_zero_point,
                      reinterpret_cast<T*>(memory->data_mut()),
                      outputs * plane,
                      planes ? s.out_w : s.out_w * outputs,
                      planes ? 1 : outputs,
                      planes ? plane : 1};
  const RowsKernel<T> rows = rows_kernel<T>(outputs);
  const LanesItems items = lanes_items(s, pairs, static_cast<std::uint64_t>(parallel_workers()));
  try_parallel_for_chunks(s.batch * items.bands * items.pieces, 1, [&](std::uint64_t first, std::uint64_t last) {
    const std::shared_ptr<nd::Memory> staged =
        nd::Memory::allocate_for_overwrite(multiply_amounts({items.elements, sizeof(std::int16_t)}));
    for (std::uint64_t i = first; i < last; ++i) {
      const std::uint64_t n = i / (items.bands * items.pieces), b = i / items.pieces % items.bands,
                          k = i % items.pieces;
      const std::uint64_t r0 = b * items.band, r1 = std::min(r0 + items.band, s.out_h);
      const std::uint64_t c0 = k * items.piece, c1 = std::min(c0 + items.piece, s.out_w);
      const Staged in = stage(x, zero_point, s, n, r0, r1, c0, c1, reinterpret_cast<std::int16_t*>(staged->data_mut()));
      rows(j, in, n, r0, r1, c0, c1);
    }
  });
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
