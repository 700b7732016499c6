#include "executor/ops/conv/dot_conv.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/isa_sections.hpp"
#include "executor/ops/common/int_lanes.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/conv/conv_layout.hpp"
#include "executor/ops/conv/conv_requant_avx2.hpp"
#include "executor/ops/conv/conv_requant_avx512.hpp"
#include "executor/ops/conv/tile_sums.hpp"
#include "nd/memory.hpp"

namespace halcyte {
namespace conv_fast_detail {

namespace {

// dot_row's blocks of output channels from the first on: all of them.
constexpr std::uint64_t ALL_BLOCKS = ~std::uint64_t{0};

// The bits that make a type's codes the unsigned ones the kernels multiply.
template <typename T>
constexpr std::uint8_t CODE_FLIP = std::is_signed_v<T> ? 0x80 : 0;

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
  std::uint64_t vectors;  // DotWeights::vectors
  ConvShape s;
  // The output codes [N, OH, OW, O] from pixel `out_first` on and each
  // vector's requantization [blocks * vectors]; `left`: some shift is
  // positive. With `out_pitch`, the output holds channels from `out_o0` on,
  // its pixels `out_pitch` elements apart; else all of them, adjacent.
  void* out;
  const RequantVector* requant;
  bool left;
  std::int32_t zero_point;
  std::uint64_t out_first = 0, out_pitch = 0, out_o0 = 0;
  // For the VNNI tiles: `x` holds the input's pixels from this one on, in
  // their order; with `quad_lines`, as lines of quads, quad q of its pixel
  // p at x[(q * quad_lines + p) * 4].
  std::uint64_t x_first = 0, quad_lines = 0;
};

// The job of a part (ConvPart): its input from the part's origin on, its
// output where the part puts it.
struct PartJob : DotJob {
  const ConvPart* part;
};

// Where a tile stores its pixels among the output's: output pixel `ow` of
// row `row`, and the pixels between a row's neighbours. A convolution's own
// rows, or a part's (the job a PartJob).
struct OwnRows {
  static std::uint64_t pixel(const DotJob& j, std::uint64_t row, std::uint64_t ow) { return row * j.s.out_w + ow; }
  static constexpr std::uint64_t step(const DotJob&) { return 1; }
};
struct PartRows {
  static std::uint64_t pixel(const DotJob& j, std::uint64_t row, std::uint64_t ow) {
    return static_cast<const PartJob&>(j).part->pixel(row, ow);
  }
  static std::uint64_t step(const DotJob& j) { return static_cast<const PartJob&>(j).part->column; }
};

// What the weights of output channel `o` gain as bytes: nothing where they
// are centred, else the codes less the offset, so centred weights plus their
// zero point.
template <typename T>
std::int32_t byte_back(const QuantizedWeights& q, std::uint64_t o) {
  constexpr std::int32_t OFFSET = std::is_signed_v<T> ? 0 : 128;
  return q.bytes_fit ? 0 : q.zero_points[o] - OFFSET;
}

// `count` pixels of `depth` codes to pixels of `stride` bytes, each code's
// top bit xor `flip`; the bytes past a pixel's codes are left as they are,
// or made 0. Inlined into each instruction set's caller, whose vectors
// `Bytes` are.
template <typename Bytes>
[[gnu::always_inline]] inline void flip_codes(const std::uint8_t* from, std::uint8_t* to, std::uint64_t count,
                                              std::uint64_t depth, std::uint64_t stride, std::uint8_t flip) {
  if (depth == stride) {
    const std::uint64_t n = count * depth;
    std::uint64_t i = 0;
    for (; i + sizeof(Bytes) <= n; i += sizeof(Bytes)) {
      Bytes v;
      std::memcpy(&v, from + i, sizeof v);
      v ^= flip;
      std::memcpy(to + i, &v, sizeof v);
    }
    for (; i < n; ++i) to[i] = from[i] ^ flip;
    return;
  }
  std::uint64_t p = 0;
  if (depth == 3 && stride == 4) {
    // Three channels (an image's colours) in quads, four pixels a shuffle
    // while its 16 bytes stay in the input; the padding code written is 0.
    typedef std::uint8_t Lane __attribute__((vector_size(16)));
    const Lane bits = {flip, flip, flip, 0, flip, flip, flip, 0, flip, flip, flip, 0, flip, flip, flip, 0};
    for (; p * 3 + sizeof(Lane) <= count * 3; p += 4) {
      Lane v;
      std::memcpy(&v, from + p * 3, sizeof v);
      const Lane quads =
          __builtin_shufflevector(v, Lane{}, 0, 1, 2, 16, 3, 4, 5, 16, 6, 7, 8, 16, 9, 10, 11, 16) ^ bits;
      std::memcpy(to + p * 4, &quads, sizeof quads);
    }
  }
  for (; p < count; ++p)
    for (std::uint64_t c = 0; c < depth; ++c) to[p * stride + c] = from[p * depth + c] ^ flip;
}

// The routines below serve the register tiles of PB pixels times VN vectors
// `Vec` of 32-bit lanes, one lane an output channel; like flip_codes, they
// are inlined into each instruction set's kernel.

// Every pixel's sums from the start values at `start` on.
template <typename Vec, int PB, int VN>
[[gnu::always_inline]] inline void start_sums(Vec (&acc)[PB][VN], const std::int32_t* start) {
  constexpr std::uint64_t LANES = sizeof(Vec) / sizeof(std::int32_t);
#pragma GCC unroll 12
  for (int p = 0; p < PB; ++p)
#pragma GCC unroll 4
    for (int v = 0; v < VN; ++v) std::memcpy(&acc[p][v], start + v * LANES, sizeof(Vec));
}

// The four codes of an input quad as one 32-bit value, for its broadcast.
[[gnu::always_inline]] inline std::int32_t quad_at(const std::uint8_t* x) {
  std::int32_t quad;
  std::memcpy(&quad, x, sizeof quad);
  return quad;
}

// Less each weight zero point (from `zeros` on) times the window's input
// codes (pixel p's at under[p]).
template <typename Vec, int PB, int VN>
[[gnu::always_inline]] inline void less_zero_terms(Vec (&acc)[PB][VN], const std::int32_t* zeros,
                                                   const std::int32_t* under) {
  constexpr std::uint64_t LANES = sizeof(Vec) / sizeof(std::int32_t);
  typedef std::uint32_t Lanes __attribute__((vector_size(sizeof(Vec))));
#pragma GCC unroll 12
  for (int p = 0; p < PB; ++p) {
    const Lanes codes = Lanes{} + static_cast<std::uint32_t>(under[p]);
#pragma GCC unroll 4
    for (int v = 0; v < VN; ++v) {
      Lanes z;
      std::memcpy(&z, zeros + v * LANES, sizeof z);
      acc[p][v] = (Vec)((Lanes)acc[p][v] - z * codes);
    }
  }
}

// (x' - z')(w - z_w) summed is x' w - z' w - z_w x' + z' z_w: the bias
// and the terms of z' (the zero point's code `z`, over `terms` products a
// sum) start each sum, the kernel takes the rest.
[[gnu::always_inline]] inline std::vector<std::int32_t> sum_starts(const DotWeights& w, std::uint32_t z,
                                                                   std::uint32_t terms) {
  std::vector<std::int32_t> start(w.bias.size());
  for (std::uint64_t o = 0; o < start.size(); ++o) {
    std::uint32_t v = static_cast<std::uint32_t>(w.bias[o]) - z * static_cast<std::uint32_t>(w.sums[o]);
    if (!w.zeros.empty()) v += terms * z * static_cast<std::uint32_t>(w.zeros[o]);
    start[o] = static_cast<std::int32_t>(v);
  }
  return start;
}

// The pixels of `depth` codes an item of a pass over the input's codes
// takes: at most 64 KiB of them, so that a deep input (a matrix product's
// [512, 1024]) is not one item that the other threads wait on.
std::uint64_t code_chunk_pixels(std::uint64_t depth) {
  constexpr std::uint64_t BYTES = std::uint64_t{64} << 10;
  return std::clamp<std::uint64_t>(BYTES / std::max<std::uint64_t>(depth, 1), 1, PIXELS_PER_ITEM * 16);
}

// The sum of each of `pixels` pixels' codes, `stride` a pixel.
[[gnu::always_inline]] inline std::vector<std::int32_t> pixel_code_sums(const std::uint8_t* codes, std::uint64_t pixels,
                                                                        std::uint64_t stride) {
  std::vector<std::int32_t> pixel_sums(pixels);
  try_parallel_for_chunks(pixels, code_chunk_pixels(stride), [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t p = first; p < last; ++p) {
      std::int32_t sum = 0;
      for (std::uint64_t c = 0; c < stride; ++c) sum += codes[p * stride + c];
      pixel_sums[p] = sum;
    }
  });
  return pixel_sums;
}

// The sum of the codes under each output pixel's window [N, OH, OW], from
// the pixel sums of an input of images of `h` x `w` pixels whose windows
// start at pixel `origin` of each.
[[gnu::always_inline]] inline std::vector<std::int32_t> window_code_sums(const std::vector<std::int32_t>& pixel_sums,
                                                                         std::uint64_t h, std::uint64_t w,
                                                                         std::uint64_t origin, const ConvShape& s) {
  std::vector<std::int32_t> window_sums(s.batch * s.out_h * s.out_w);
  try_parallel_for_chunks(s.batch * s.out_h, 1, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t row = first; row < last; ++row) {
      const std::uint64_t n = row / s.out_h, oh = row % s.out_h;
      for (std::uint64_t ow = 0; ow < s.out_w; ++ow) {
        std::uint32_t sum = 0;
        for (std::uint64_t i = 0; i < s.kh; ++i)
          for (std::uint64_t k = 0; k < s.kw; ++k)
            sum += static_cast<std::uint32_t>(
                pixel_sums[origin + (n * h + oh * s.sh + i * s.dh) * w + ow * s.sw + k * s.dw]);
        window_sums[row * s.out_w + ow] = static_cast<std::int32_t>(sum);
      }
    }
  });
  return window_sums;
}

}  // namespace

template <typename T>
bool byte_pairs_fit(const QuantizedWeights& q) {
  const KernelGeometry& g = q.geometry;
  const std::uint64_t depth = g.group_depth, per_kernel = g.kh * g.kw * depth;
  const std::int32_t* w = q.centred.data();
  for (std::uint64_t o = 0; o < g.out_channels(); ++o) {
    const std::int32_t back = byte_back<T>(q, o);
    for (std::uint64_t t = 0; t < per_kernel; t += depth)
      for (std::uint64_t c = 0; c < depth; c += 2) {
        const std::int32_t first = w[o * per_kernel + t + c] + back;
        // An odd last channel pairs with the padding's zero weight.
        const std::int32_t second = c + 1 < depth ? w[o * per_kernel + t + c + 1] + back : 0;
        if (std::abs(first) + std::abs(second) > 128) return false;
      }
  }
  return true;
}

template <typename T>
DotWeights dot_weights(const QuantizedWeights& q) {
  const KernelGeometry& g = q.geometry;
  const std::uint64_t depth = g.group_depth, cq = (depth + 3) / 4;
  const std::uint64_t channels = g.out_channels(), taps = g.kh * g.kw;
  const std::uint64_t vectors = dot_block_vectors(channels);
  const std::uint64_t width = vectors * DOT_LANES, blocks = dot_block_lanes(channels) / width;
  DotWeights out{vectors,
                 nd::Array<std::int8_t>::zeros(nd::Shape{blocks * taps * cq * width * 4}),
                 std::vector<std::int32_t>(blocks * width, 0),
                 std::vector<std::int32_t>(blocks * width, 0),
                 {}};
  if (!q.bytes_fit) out.zeros.assign(blocks * width, 0);
  const std::int32_t* w = q.centred.data();
  std::int8_t* to = out.kernels.data_mut();
  for (std::uint64_t o = 0; o < channels; ++o) {
    const std::int32_t back = byte_back<T>(q, o);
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

namespace {

HALCYTE_ISA_AVX512_VNNI_BEGIN
namespace dot_avx512 {

// PB pixels of an output row from `ow` on times the V vectors of output
// channels of block `ob`, requantized into the output. Every weight vector
// loaded serves PB pixels and every input quad V vectors.
template <typename T, int V, int PB, typename Place>
inline void dot_block(const DotJob& j, std::uint64_t row, std::uint64_t ow, std::uint64_t ob) {
  constexpr std::uint64_t WIDTH = DOT_LANES * V;
  const ConvShape& s = j.s;
  const std::uint64_t n = row / s.out_h, oh = row % s.out_h;
  const std::uint64_t pixel_bytes = j.quad_lines != 0 ? 4 : j.cq * 4, pixel_step = s.sw * pixel_bytes;
  const std::uint64_t quad_bytes = j.quad_lines != 0 ? j.quad_lines * 4 : 4;
  __m512i acc[PB][V];
  start_sums(acc, j.start + ob * WIDTH);
  const std::int8_t* w = j.w + ob * s.kh * s.kw * j.cq * WIDTH * 4;
  for (std::uint64_t i = 0; i < s.kh; ++i)
    for (std::uint64_t k = 0; k < s.kw; ++k) {
      const std::uint8_t* x =
          j.x + ((n * j.hp + oh * s.sh + i * s.dh) * j.wp + ow * s.sw + k * s.dw - j.x_first) * pixel_bytes;
      for (std::uint64_t q = 0; q < j.cq; ++q, x += quad_bytes, w += WIDTH * 4) {
        __m512i wv[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) wv[v] = _mm512_loadu_si512(w + v * DOT_LANES * 4);
#pragma GCC unroll 12
        for (int p = 0; p < PB; ++p) {
          const __m512i xv = _mm512_set1_epi32(quad_at(x + p * pixel_step));
#pragma GCC unroll 4
          for (int v = 0; v < V; ++v) acc[p][v] = _mm512_dpbusd_epi32(acc[p][v], xv, wv[v]);
        }
      }
    }
  if (j.zeros != nullptr) less_zero_terms(acc, j.zeros + ob * WIDTH, j.window_sums + row * s.out_w + ow);
  const std::uint64_t channels = s.out_channels(), pitch = j.out_pitch != 0 ? j.out_pitch : channels;
  const std::uint64_t out_step = Place::step(j) * pitch;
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
    T* out = static_cast<T*>(j.out) + (Place::pixel(j, row, ow) - j.out_first) * pitch + o0 - j.out_o0 + first;
    if (j.left) {
#pragma GCC unroll 12
      for (int p = 0; p < PB; ++p)
        avx512_requant::store_saturated(out + p * out_step, avx512_requant::apply<true>(acc[p][v], f), zero_point,
                                        keep);
    } else {
#pragma GCC unroll 12
      for (int p = 0; p < PB; ++p)
        avx512_requant::store_saturated(out + p * out_step, avx512_requant::apply<false>(acc[p][v], f), zero_point,
                                        keep);
    }
  }
}

template <typename T, int V, int PB, typename Place>
inline void dot_tail(const DotJob& j, std::uint64_t row, std::uint64_t ow, std::uint64_t ob, std::uint64_t count) {
  if constexpr (PB > 1) {
    if (count == PB - 1)
      dot_block<T, V, PB - 1, Place>(j, row, ow, ob);
    else
      dot_tail<T, V, PB - 1, Place>(j, row, ow, ob, count);
  }
}

// Pixels of a register tile: with the accumulators and a block's weight
// vectors, within the 32 registers.
template <int V>
constexpr int DOT_PIXELS = V == 4   ? 6
                           : V == 3 ? 8
                                    : 12;

inline std::uint64_t dot_tile(std::uint64_t vectors) {
  return vectors == 4 ? DOT_PIXELS<4> : vectors == 3 ? DOT_PIXELS<3> : DOT_PIXELS<2>;
}

// Pixels [first, last) of output row `row`, of the blocks of output
// channels from `ob_first` on before `ob_last`.
template <typename T, int V, typename Place>
void dot_row(const DotJob& j, std::uint64_t row, std::uint64_t first, std::uint64_t last, std::uint64_t ob_first,
             std::uint64_t ob_last) {
  constexpr std::uint64_t WIDTH = DOT_LANES * V;
  constexpr int PB = DOT_PIXELS<V>;
  constexpr std::uint64_t TILE = PB;
  const std::uint64_t blocks = std::min(ob_last, (j.s.out_channels() + WIDTH - 1) / WIDTH);
  const std::uint64_t width = last - first, rest = width % TILE;
  // A short last tile loads its weights for few pixels: below half a tile,
  // it and the tile before share their pixels.
  const bool share = rest != 0 && rest < TILE / 2 && width > TILE;
  const std::uint64_t whole = first + (width / TILE - (share ? 1 : 0)) * TILE;
  for (std::uint64_t ob = ob_first; ob < blocks; ++ob) {
    std::uint64_t ow = first;
    for (; ow < whole; ow += TILE) dot_block<T, V, PB, Place>(j, row, ow, ob);
    std::uint64_t left = last - ow;
    if (share) {
      const std::uint64_t half = (left + 1) / 2;
      dot_tail<T, V, PB, Place>(j, row, ow, ob, half);
      ow += half;
      left -= half;
    }
    dot_tail<T, V, PB, Place>(j, row, ow, ob, left);
  }
}

// One quad of PV vectors of sixteen pixels' input times the C channels'
// weight quads from `w` on, each broadcast.
template <int PV, int C>
inline void plane_step(__m512i (&acc)[C][PV], const __mmask16 (&keep)[PV], const std::uint8_t* x,
                       const std::int8_t* w) {
  __m512i xv[PV];
#pragma GCC unroll 4
  for (int p = 0; p < PV; ++p) xv[p] = _mm512_maskz_loadu_epi32(keep[p], x + p * DOT_LANES * 4);
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
    const __m512i wv = _mm512_set1_epi32(quad_at(reinterpret_cast<const std::uint8_t*>(w + c * 4)));
#pragma GCC unroll 4
    for (int p = 0; p < PV; ++p) acc[c][p] = _mm512_dpbusd_epi32(acc[c][p], xv[p], wv);
  }
}

// Output channels straight into their planes, where a pixel's input is one
// quad (four channels or fewer), or lies as lines of quads (a 1x1
// convolution of one row, DotJob::quad_lines): a vector holds sixteen
// pixels of a row, the quads of sixteen adjacent pixels lie as one vector
// of the input and each weight quad is broadcast, so the sums leave the
// registers as plane lines. Sixteen pixels a vector, PV vectors from `ow`
// on (the last one `count` pixels in all), of the C output channels from
// `o0` on.
template <typename T, int PV, int C, bool LEFT>
inline void plane_block(const DotJob& j, std::uint64_t row, std::uint64_t ow, std::uint64_t count, std::uint64_t o0,
                        T* planes, std::uint64_t plane) {
  const ConvShape& s = j.s;
  const std::uint64_t n = row / s.out_h, oh = row % s.out_h, width = j.vectors * DOT_LANES;
  const std::uint64_t taps = s.kh * s.kw, channels = s.out_channels();
  __mmask16 keep[PV];
#pragma GCC unroll 4
  for (int p = 0; p < PV; ++p) {
    const std::uint64_t in = std::min<std::uint64_t>(DOT_LANES, count - p * DOT_LANES);
    keep[p] = static_cast<__mmask16>((1u << in) - 1);
  }
  __m512i acc[C][PV];
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c)
#pragma GCC unroll 4
    for (int p = 0; p < PV; ++p) acc[c][p] = _mm512_set1_epi32(j.start[o0 + c]);
  // Channel o's quad q of tap t.
  const std::int8_t* w = j.w + (o0 / width * taps * j.cq * width + o0 % width) * 4;
  if (j.quad_lines != 0) {
    const std::uint8_t* x = j.x + (ow - j.x_first) * 4;
    for (std::uint64_t q = 0; q < j.cq; ++q, x += j.quad_lines * 4, w += width * 4) plane_step(acc, keep, x, w);
  } else {
    for (std::uint64_t i = 0; i < s.kh; ++i)
      for (std::uint64_t k = 0; k < s.kw; ++k, w += width * 4)
        plane_step(acc, keep, j.x + ((n * j.hp + oh * s.sh + i * s.dh) * j.wp + ow + k * s.dw) * 4, w);
  }
  const std::uint64_t pixel = row * s.out_w + ow;
  if (j.zeros != nullptr) {
#pragma GCC unroll 4
    for (int p = 0; p < PV; ++p) {
      const __m512i under = _mm512_maskz_loadu_epi32(keep[p], j.window_sums + pixel + p * DOT_LANES);
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c)
        acc[c][p] = _mm512_sub_epi32(acc[c][p], _mm512_mullo_epi32(_mm512_set1_epi32(j.zeros[o0 + c]), under));
    }
  }
  const __m512i zero_point = _mm512_set1_epi32(j.zero_point);
  T* out = planes + (n * channels + o0) * plane + oh * s.out_w + ow;
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
    const RequantVector& v = j.requant[(o0 + c) / DOT_LANES];
    const std::uint64_t lane = (o0 + c) % DOT_LANES;
    const avx512_requant::Lanes f{_mm512_set1_epi32(v.multiplier[lane]), _mm512_set1_epi32(v.left[lane]),
                                  _mm512_set1_epi32(v.threshold[lane]),  _mm512_set1_epi32(v.right[lane]),
                                  _mm512_set1_epi32(v.mask[lane]),       _mm512_set1_epi32(v.half[lane])};
#pragma GCC unroll 4
    for (int p = 0; p < PV; ++p)
      avx512_requant::store_saturated(out + c * plane + p * DOT_LANES, avx512_requant::apply<LEFT>(acc[c][p], f),
                                      zero_point, keep[p]);
  }
}

// Vectors of pixels and output channels of one tile. With four channels,
// VGG-16's 3 to 64 channels at 224 x 224 took 0.73 ms on one AVX-512
// thread, with six 0.66 (of the NHWC row's 0.59).
constexpr int PLANE_VECTORS = 4, PLANE_CHANNELS = 6;

template <typename T, int PV, bool LEFT>
inline void plane_channels(const DotJob& j, std::uint64_t row, std::uint64_t ow, std::uint64_t count, std::uint64_t o0,
                           std::uint64_t c, T* planes, std::uint64_t plane) {
  switch (c) {
    case 1: return plane_block<T, PV, 1, LEFT>(j, row, ow, count, o0, planes, plane);
    case 2: return plane_block<T, PV, 2, LEFT>(j, row, ow, count, o0, planes, plane);
    case 3: return plane_block<T, PV, 3, LEFT>(j, row, ow, count, o0, planes, plane);
    case 4: return plane_block<T, PV, 4, LEFT>(j, row, ow, count, o0, planes, plane);
    case 5: return plane_block<T, PV, 5, LEFT>(j, row, ow, count, o0, planes, plane);
    default: return plane_block<T, PV, PLANE_CHANNELS, LEFT>(j, row, ow, count, o0, planes, plane);
  }
}

// A tile's pixels, and a work item's tiles of one row: a 1x1 convolution
// over an image as one row (in_one_row) is a row of every pixel.
constexpr std::uint64_t PLANE_SPAN = PLANE_VECTORS * DOT_LANES, PLANE_ITEM_SPANS = 8;

// Output channels [o_first, o_last) of output row `row`'s pixels [first,
// last), into the planes; `o_first` starts a block.
template <typename T, bool LEFT>
void plane_row(const DotJob& j, std::uint64_t row, std::uint64_t first, std::uint64_t last, T* planes,
               std::uint64_t plane, std::uint64_t o_first, std::uint64_t o_last) {
  const std::uint64_t block = j.vectors * DOT_LANES;
  // A tile's channels stay within a block of the weights.
  for (std::uint64_t o0 = o_first, c = 0; o0 < o_last; o0 += c) {
    c = std::min({std::uint64_t{PLANE_CHANNELS}, o_last - o0, block - o0 % block});
    for (std::uint64_t ow = first; ow < last; ow += PLANE_SPAN) {
      const std::uint64_t count = std::min(PLANE_SPAN, last - ow);
      switch ((count + DOT_LANES - 1) / DOT_LANES) {
        case 1: plane_channels<T, 1, LEFT>(j, row, ow, count, o0, c, planes, plane); break;
        case 2: plane_channels<T, 2, LEFT>(j, row, ow, count, o0, c, planes, plane); break;
        case 3: plane_channels<T, 3, LEFT>(j, row, ow, count, o0, c, planes, plane); break;
        default: plane_channels<T, PLANE_VECTORS, LEFT>(j, row, ow, count, o0, c, planes, plane); break;
      }
    }
  }
}

typedef std::uint8_t Bytes __attribute__((vector_size(64)));
inline void flip(const std::uint8_t* from, std::uint8_t* to, std::uint64_t count, std::uint64_t depth,
                 std::uint64_t stride, std::uint8_t bits) {
  flip_codes<Bytes>(from, to, count, depth, stride, bits);
}

// Pixels [0, count) of 4 cq channel planes `plane` codes apart from
// `planes` on, as lines of quads `lines` pixels long (DotJob::quad_lines;
// `lines` a multiple of 16 at least `count`): each four planes' vectors
// interleaved in registers, where moving pixels whole transposes sixteen
// planes and stores each pixel apart. Each code's top bit goes xor FLIP
// (CODE_FLIP). Past `count` a line holds codes that no tile reads.
template <std::uint8_t FLIP>
inline void quad_lines(const std::uint8_t* planes, std::uint64_t plane, std::uint64_t cq, std::uint8_t* to,
                       std::uint64_t count, std::uint64_t lines) {
  for (std::uint64_t q = 0; q < cq; ++q, planes += 4 * plane, to += lines * 4)
    for (std::uint64_t p = 0; p < count; p += 64) {
      const auto keep = count - p >= 64 ? ~__mmask64{0} : (__mmask64{1} << (count - p)) - 1;
      const auto load = [&](std::uint64_t k) {
        const __m512i codes = _mm512_maskz_loadu_epi8(keep, planes + k * plane + p);
        if constexpr (FLIP == 0)
          return codes;
        else
          return _mm512_xor_si512(codes, _mm512_set1_epi8(static_cast<char>(FLIP)));
      };
      const __m512i a = load(0), b = load(1), c = load(2), d = load(3);
      const __m512i ab_lo = _mm512_unpacklo_epi8(a, b), ab_hi = _mm512_unpackhi_epi8(a, b);
      const __m512i cd_lo = _mm512_unpacklo_epi8(c, d), cd_hi = _mm512_unpackhi_epi8(c, d);
      // Lane i of quads k holds pixels 16 i + 4 k to 16 i + 4 k + 3.
      const __m512i q0 = _mm512_unpacklo_epi16(ab_lo, cd_lo), q1 = _mm512_unpackhi_epi16(ab_lo, cd_lo);
      const __m512i q2 = _mm512_unpacklo_epi16(ab_hi, cd_hi), q3 = _mm512_unpackhi_epi16(ab_hi, cd_hi);
      const __m512i t0 = _mm512_shuffle_i64x2(q0, q1, 0x44), t1 = _mm512_shuffle_i64x2(q0, q1, 0xEE);
      const __m512i t2 = _mm512_shuffle_i64x2(q2, q3, 0x44), t3 = _mm512_shuffle_i64x2(q2, q3, 0xEE);
      const __m512i out[4] = {_mm512_shuffle_i64x2(t0, t2, 0x88), _mm512_shuffle_i64x2(t0, t2, 0xDD),
                              _mm512_shuffle_i64x2(t1, t3, 0x88), _mm512_shuffle_i64x2(t1, t3, 0xDD)};
      for (std::uint64_t v = 0; v < 4 && p + 16 * v < lines; ++v) _mm512_storeu_si512(to + (p + 16 * v) * 4, out[v]);
    }
}

}  // namespace dot_avx512
HALCYTE_ISA_AVX512_VNNI_END

HALCYTE_ISA_AVX2_BEGIN
namespace pair_avx2 {
using namespace int_lanes_avx2;

// A register tile: VECTORS vectors of output channels times PIXELS pixels,
// each step's weights serving its pixels.
constexpr int VECTORS = 2, PIXELS = 6;
constexpr std::uint64_t TILE_CHANNELS = VECTORS * LANES;

// Half `h` of a vector's requantization, eight lanes.
inline avx2_requant::Lanes half_lanes(const RequantVector& r, int h) {
  const auto at = [h](const std::int32_t* lanes) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes + 8 * h));
  };
  return {at(r.multiplier), at(r.left), at(r.threshold), at(r.right), at(r.mask), at(r.half)};
}

// PB pixels of an output row from `ow` on times the TILE_CHANNELS output
// channels from `o0` on, requantized into the output as the dot products'
// tiles put them. A byte multiply-add of each input quad by a lane's four
// weights gives two pair sums, exact in 16 bits where the pairs fit
// (byte_pairs_fit); a multiply-add by ones adds them into the lane's 32
// bits, as a dot product of four does.
template <typename T, int PB, typename Place>
inline void pair_block(const DotJob& j, std::uint64_t row, std::uint64_t ow, std::uint64_t o0) {
  const ConvShape& s = j.s;
  const std::uint64_t width = DOT_LANES * j.vectors, ob = o0 / width, quad_step = width * 4;
  const std::uint64_t n = row / s.out_h, oh = row % s.out_h;
  const std::uint64_t pixel_bytes = j.cq * 4, pixel_step = s.sw * pixel_bytes;
  __m256i acc[PB][VECTORS];
  start_sums(acc, j.start + o0);
  const __m256i ones = _mm256_set1_epi16(1);
  const std::int8_t* w = j.w + ob * s.kh * s.kw * j.cq * quad_step + (o0 - ob * width) * 4;
  for (std::uint64_t i = 0; i < s.kh; ++i)
    for (std::uint64_t k = 0; k < s.kw; ++k) {
      const std::uint8_t* x =
          j.x + ((n * j.hp + oh * s.sh + i * s.dh) * j.wp + ow * s.sw + k * s.dw - j.x_first) * pixel_bytes;
      for (std::uint64_t q = 0; q < j.cq; ++q, x += 4, w += quad_step) {
#pragma GCC unroll 6
        for (int p = 0; p < PB; ++p) {
          const __m256i xv = _mm256_set1_epi32(quad_at(x + p * pixel_step));
#pragma GCC unroll 2
          for (int v = 0; v < VECTORS; ++v) {
            const __m256i wv = load(w + v * LANES * 4);
            acc[p][v] = add(acc[p][v], madd(_mm256_maddubs_epi16(xv, wv), ones));
          }
        }
      }
    }
  if (j.zeros != nullptr) less_zero_terms(acc, j.zeros + o0, j.window_sums + row * s.out_w + ow);
  // In registers: stored as sums and requantized in a pass of their own,
  // the 8-bit product of 512 x 1024 by 1024 x 1024 and a 3x3 convolution of
  // 64 channels at 56 x 56 took 1 to 1.5 % longer on one thread.
  const std::uint64_t channels = s.out_channels(), pitch = j.out_pitch != 0 ? j.out_pitch : channels;
  const std::uint64_t out_step = Place::step(j) * pitch, kept = std::min(TILE_CHANNELS, channels - o0);
  const __m256i zero_point = _mm256_set1_epi32(j.zero_point);
  static_assert(TILE_CHANNELS == DOT_LANES, "a tile's channels are one vector of the factors");
  const RequantVector& factors = j.requant[o0 / DOT_LANES];
  T* out = static_cast<T*>(j.out) + (Place::pixel(j, row, ow) - j.out_first) * pitch + o0 - j.out_o0;
  const auto put = [&]<bool LEFT>(int v) {
    const std::uint64_t first = v * LANES;
    const avx2_requant::Lanes f = half_lanes(factors, v);
#pragma GCC unroll 6
    for (int p = 0; p < PB; ++p) {
      const __m256i q = avx2_requant::apply<LEFT>(acc[p][v], f);
      T* to = out + p * out_step + first;
      if (kept - first >= LANES) {
        avx2_requant::store_saturated(to, q, zero_point);
        continue;
      }
      // The last block's lanes past the output channels are dropped.
      T codes[LANES];
      avx2_requant::store_saturated(codes, q, zero_point);
      std::memcpy(to, codes, (kept - first) * sizeof(T));
    }
  };
#pragma GCC unroll 2
  for (int v = 0; v < VECTORS; ++v) {
    if (v * LANES >= kept) break;
    if (j.left)
      put.template operator()<true>(v);
    else
      put.template operator()<false>(v);
  }
}

template <typename T, int PB, typename Place>
inline void pair_tail(const DotJob& j, std::uint64_t row, std::uint64_t ow, std::uint64_t o0, std::uint64_t count) {
  if constexpr (PB > 1) {
    if (count == PB - 1)
      pair_block<T, PB - 1, Place>(j, row, ow, o0);
    else
      pair_tail<T, PB - 1, Place>(j, row, ow, o0, count);
  }
}

// Pixels [first, last) of output row `row` (over N and OH), of the blocks
// of output channels from `ob_first` on before `ob_last`, as dot_row takes
// them: per tile of output channels, whose kernels stay in the first-level
// cache, every pixel.
template <typename T, typename Place>
void pair_row(const DotJob& j, std::uint64_t row, std::uint64_t first, std::uint64_t last, std::uint64_t ob_first,
              std::uint64_t ob_last) {
  const std::uint64_t width = DOT_LANES * j.vectors, channels = j.s.out_channels();
  const std::uint64_t end = ob_last >= (channels + width - 1) / width ? channels : ob_last * width;
  for (std::uint64_t o0 = ob_first * width; o0 < end; o0 += TILE_CHANNELS) {
    std::uint64_t ow = first;
    for (; ow + PIXELS <= last; ow += PIXELS) pair_block<T, PIXELS, Place>(j, row, ow, o0);
    pair_tail<T, PIXELS, Place>(j, row, ow, o0, last - ow);
  }
}

typedef std::uint8_t Bytes __attribute__((vector_size(32)));
void flip(const std::uint8_t* from, std::uint8_t* to, std::uint64_t count, std::uint64_t depth, std::uint64_t stride,
          std::uint8_t bits) {
  flip_codes<Bytes>(from, to, count, depth, stride, bits);
}

}  // namespace pair_avx2
HALCYTE_ISA_AVX2_END

}  // namespace

std::uint64_t dot_tile_pixels(KernelIsa isa, std::uint64_t vectors) {
  return dot_products_on(isa) ? dot_avx512::dot_tile(vectors) : pair_avx2::PIXELS;
}

namespace {

// The codes the kernels read, as unsigned quads: unsigned codes with whole
// quads where they lie; others copied into `copy`, a channel count that is
// no multiple of four padded with codes whose weights are zero.
template <typename T>
const std::uint8_t* quad_codes(const RowMajor<T>& x, bool dots, nd::Array<std::uint8_t>& copy) {
  const auto& xs = x.shape();
  const std::uint64_t depth = xs[3], cq = (depth + 3) / 4, pixels = xs[0] * xs[1] * xs[2];
  constexpr std::uint8_t FLIP = CODE_FLIP<T>;
  const auto* from = reinterpret_cast<const std::uint8_t*>(x.data());
  if (FLIP == 0 && cq * 4 == depth) return from;
  const nd::Shape shape{pixels, cq * 4};
  copy = cq * 4 == depth ? nd::Array<std::uint8_t>::from_storage(
                               nd::Memory::allocate_for_overwrite(nd::checked_byte_len(shape, 1)), shape)
                         : nd::Array<std::uint8_t>::zeros(shape);
  std::uint8_t* to = copy.data_mut();
  try_parallel_for_chunks(pixels, code_chunk_pixels(depth), [&](std::uint64_t first, std::uint64_t last) {
    (dots ? dot_avx512::flip : pair_avx2::flip)(from + first * depth, to + first * cq * 4, last - first, depth, cq * 4,
                                                FLIP);
  });
  return copy.data();
}

// The rows of a call on the 8-bit dot products (`dots`: dot_row for weights
// of `vectors` vectors a block), else on the AVX2 pairs.
using RowKernel = void (*)(const DotJob&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template <typename T, typename Place>
RowKernel row_kernel(bool dots, std::uint64_t vectors) {
  return !dots          ? pair_avx2::pair_row<T, Place>
         : vectors == 4 ? dot_avx512::dot_row<T, 4, Place>
         : vectors == 3 ? dot_avx512::dot_row<T, 3, Place>
         : vectors == 2 ? dot_avx512::dot_row<T, 2, Place>
                        : dot_avx512::dot_row<T, 1, Place>;
}

// The input codes a work unit moves out of channel planes at a time, which
// its tiles then read from its caches. Of 1024 channels to 512 at 20 x 20
// on one AVX-512 thread, the NCHW row measured 0.93 to 0.94 of the NHWC one
// so, 0.93 to 0.95 at 32 KiB, 0.89 to 0.93 at 16 KiB and 0.92 to 0.93 with
// the whole input moved first.
constexpr std::uint64_t PLANES_READ_BYTES = std::uint64_t{64} << 10;

// The pixels of such a run of codes `stride` bytes a pixel: whole tiles of
// `tile` pixels, at least one.
inline std::uint64_t planes_read_run(std::uint64_t stride, std::uint64_t tile) {
  return std::max<std::uint64_t>(1, PLANES_READ_BYTES / stride / tile) * tile;
}

// How the units of a 1x1 convolution of one row of j.s.out_w pixels read
// codes that are not in j.x as the kernels take them: each moves a run of
// its pixels at a time into a buffer of its own, from channel planes into
// lines of quads (quad_lines), or flipping signed codes of whole quads into
// unsigned ones.
enum class UnitCodes { Planes, Flipped };

// The pieces by the call's row kernel (row_kernel), each row requantized in
// registers into j.out or, `fused`, through a staging buffer on into the
// planes. With `x_own`, the input as the units read it (UnitCodes; j.x
// unused).
template <typename T>
void dot_pieces(const DotJob& j, const RowPieces& pieces, bool fused, T* planes, std::uint64_t plane,
                const std::uint8_t* x_own = nullptr, UnitCodes own = UnitCodes::Planes) {
  const std::uint64_t channels = j.s.out_channels(), stride = j.cq * 4, width = j.s.out_w;
  const bool dots = dot_products_on(kernel_isa());
  const RowKernel row_of = row_kernel<T, OwnRows>(dots, j.vectors);
  const std::uint64_t group = fused ? staged_pieces(pieces, channels, sizeof(T)) : 1;
  // Runs of whole tiles; a last run of less than a tile joins the one
  // before, so that the tiles are as without runs.
  const std::uint64_t tile = dot_tile_pixels(kernel_isa(), j.vectors);
  const std::uint64_t run = planes_read_run(stride, tile);
  // The dot products' pieces in the threads' own shares, each thread's on
  // the same pixels every call: the dense rows of 8-bit layers on four
  // AVX-512 threads took .965 of their time dealt as they came by the
  // median, YOLO's 3x3/2 32->64 at 320 .706, none more than 1.032, and the
  // 8-bit products level. The AVX2 pairs' large rows took up to 11.7 % more.
  const auto deal = dots ? try_parallel_for_shares : try_parallel_for_chunks;
  deal(pieces.items(), group, [&](std::uint64_t first, std::uint64_t last) {
    const std::unique_ptr<T[]> staged(fused ? new T[group * pieces.piece * channels] : nullptr);
    // Every code is written before it is read. The thread's own lease: from
    // the heap afresh on every call, the thread's arena gave the bytes back
    // to the system on every free, each time with a TLB shootdown.
    std::optional<nd::ScratchLease> lease;
    std::uint8_t* codes = nullptr;
    // Planes go into lines of quads, each a whole number of vectors long.
    const std::uint64_t lines = (std::min(pieces.piece, run + tile) + 15) / 16 * 16;
    if (x_own != nullptr) {
      lease.emplace(lines * stride);
      codes = reinterpret_cast<std::uint8_t*>(lease->data());
    }
    const auto row_by_runs = [&](DotJob& job, const RowPieces::Item& p) {
      if (x_own == nullptr) return row_of(job, p.row, p.first, p.last, 0, ALL_BLOCKS);
      job.x = codes;
      for (std::uint64_t a = p.first; a < p.last;) {
        const std::uint64_t b = p.last - a < run + tile ? p.last : a + run;
        if (own == UnitCodes::Flipped)
          (dots ? dot_avx512::flip : pair_avx2::flip)(x_own + a * stride, codes, b - a, stride, stride, CODE_FLIP<T>);
        else
          dot_avx512::quad_lines<CODE_FLIP<T>>(x_own + a, width, j.cq, codes, b - a, lines);
        job.x_first = a;
        job.quad_lines = own == UnitCodes::Planes ? lines : 0;
        row_of(job, p.row, a, b, 0, ALL_BLOCKS);
        a = b;
      }
    };
    DotJob item_job = j;
    const std::uint64_t start = piece_pixel(pieces, first, j.s.out_w);
    if (staged) {
      item_job.out = staged.get();
      item_job.out_first = start;
    }
    std::uint64_t end = start;
    for (std::uint64_t item = first; item < last; ++item) {
      const RowPieces::Item p = pieces.at(item);
      row_by_runs(item_job, p);
      end = p.row * j.s.out_w + p.last;
    }
    if (staged) pixel_range_into_planes(staged.get(), planes, plane, channels, start, end - start);
  });
}

// The images' blocks of output channels by the 8-bit dot products, an item
// each: every pixel of an image for one block, staged and moved into that
// block's planes whole. In shares of the threads' own, so that a thread
// takes the same blocks' weights on every call: of 256 channels to 1024 at
// 14 x 14 on four AVX-512 threads, the NCHW row measured .79 to .80 of the
// NHWC one so, against .74 to .76 dealt as they came.
template <typename T>
void dot_blocks_into_planes(const DotJob& j, std::uint64_t images, T* planes, std::uint64_t plane) {
  const std::uint64_t channels = j.s.out_channels(), width = j.vectors * DOT_LANES;
  const std::uint64_t blocks = (channels + width - 1) / width, row_width = j.s.out_w;
  const RowKernel row_of = row_kernel<T, OwnRows>(true, j.vectors);
  try_parallel_for_shares(images * blocks, 1, [&](std::uint64_t first, std::uint64_t last) {
    // The lanes past the last block's channels are never written, yet the
    // move may read them.
    const std::unique_ptr<T[]> staged(new T[plane * width]());
    DotJob item_job = j;
    item_job.out = staged.get();
    item_job.out_pitch = width;
    for (std::uint64_t item = first; item < last; ++item) {
      const std::uint64_t n = item / blocks, ob = item % blocks, o0 = ob * width;
      const std::uint64_t begin = n * plane, end = begin + plane;
      item_job.out_first = begin;
      item_job.out_o0 = o0;
      // The image's pixels may span rows, or be part of one.
      for (std::uint64_t p = begin; p < end;) {
        const std::uint64_t row = p / row_width, ow = p % row_width, count = std::min(end - p, row_width - ow);
        row_of(item_job, row, ow, ow + count, ob, ob + 1);
        p += count;
      }
      pixel_run_into_planes(staged.get(), width, std::min(width, channels - o0), plane,
                            planes + (n * channels + o0) * plane, plane);
    }
  });
}

// The vectors of sixteen that hold `pixels`.
inline std::uint64_t lane_vectors(std::uint64_t pixels) { return (pixels + DOT_LANES - 1) / DOT_LANES; }

// The least number of items from `least` on that `workers` threads share
// evenly, where there are `vectors` to deal, at least one a thread.
inline std::uint64_t shared_evenly(std::uint64_t least, std::uint64_t vectors, std::uint64_t workers) {
  return vectors >= workers ? std::min(vectors, (least + workers - 1) / workers * workers) : least;
}

// Whether an image's `pixels` give spans of a tile, as many as `workers`
// threads share evenly, of two a thread; on one thread, whether the tiles
// fill the image or it has four of them. On one AVX-512 thread 1024
// channels to 256 and to 512 at 14 x 14 (13 vectors) measured .90 to .93
// of the NHWC row from planes into planes, against .94 to .95 moved into
// planes after.
inline bool plane_spans_fit(std::uint64_t pixels, std::uint64_t workers) {
  using dot_avx512::PLANE_VECTORS;
  const std::uint64_t vectors = lane_vectors(pixels);
  if (workers <= 1) return vectors % PLANE_VECTORS == 0 || vectors >= 4 * PLANE_VECTORS;
  return shared_evenly((vectors + PLANE_VECTORS - 1) / PLANE_VECTORS, vectors, workers) >= 2 * workers;
}

// Whether a 1x1 convolution from an image's channel planes into the
// output's (dot_planes_into_planes) takes its `pixels`, `blocks` of output
// channels on `workers` threads: where the vectors' lanes are at least 7/8
// full, and the spans fit or else every thread gets a group of the blocks.
// Of 512 channels to 2048 at 7 x 7 (49 pixels in 64 lanes), the NCHW row
// took 1.31 to 1.37 times as long so on four AVX-512 threads, and read .81
// of its NHWC twin on one against .95 by its blocks.
inline bool planes_into_planes_fit(std::uint64_t pixels, std::uint64_t blocks, std::uint64_t workers) {
  return pixels * 8 >= lane_vectors(pixels) * DOT_LANES * 7 &&
         (plane_spans_fit(pixels, workers) || (workers > 1 && blocks >= workers));
}

// A 1x1 convolution of one image as one row (in_one_row), from its channel
// planes `from` into the output's, so that neither the input nor the
// result goes through pixels. An item's run of pixels, whole vectors of
// sixteen and at most PLANES_READ_BYTES of codes (the items as many as
// the threads share evenly), is moved into lines of quads on the thread
// that takes it, then each tile's span of it gives every output channel's
// sums of sixteen pixels a vector (plane_row); where the runs are too few
// for the threads (plane_spans_fit), each thread takes its group of
// the output's blocks over every run. Runs of a tile each read 64
// planes of 160 x 160 a line at a time, and 64 channels to 32 there took
// 1.27 times as long on four AVX-512 threads. `workers` are the threads
// planes_into_planes_fit judged for.
template <typename T>
void dot_planes_into_planes(const DotJob& j, const std::uint8_t* from, T* planes, std::uint64_t plane,
                            std::uint64_t workers) {
  using dot_avx512::PLANE_SPAN;
  const std::uint64_t width = j.s.out_w, stride = j.cq * 4, vectors = lane_vectors(width);
  const std::uint64_t run = planes_read_run(stride, PLANE_SPAN) / DOT_LANES;
  const std::uint64_t runs = shared_evenly((vectors + run - 1) / run, vectors, workers);
  const std::uint64_t channels = j.s.out_channels(), block = j.vectors * DOT_LANES;
  const std::uint64_t blocks = (channels + block - 1) / block;
  const std::uint64_t groups = plane_spans_fit(width, workers) ? 1 : workers;
  // The longest run's pixels.
  const std::uint64_t lines = (vectors + runs - 1) / runs * DOT_LANES;
  const auto row_of = j.left ? dot_avx512::plane_row<T, true> : dot_avx512::plane_row<T, false>;
  try_parallel_for_shares(groups * runs, 1, [&](std::uint64_t first, std::uint64_t last) {
    // Every code a tile reads is written before.
    nd::ScratchLease lease(lines * stride);
    std::uint8_t* codes = reinterpret_cast<std::uint8_t*>(lease.data());
    DotJob job = j;
    job.x = codes;
    job.quad_lines = lines;
    for (std::uint64_t item = first; item < last; ++item) {
      const std::uint64_t r = item % runs, g = item / runs;
      const std::uint64_t a = vectors * r / runs * DOT_LANES;
      const std::uint64_t b = std::min(width, vectors * (r + 1) / runs * DOT_LANES);
      const std::uint64_t o_first = blocks * g / groups * block,
                          o_last = std::min(channels, blocks * (g + 1) / groups * block);
      dot_avx512::quad_lines<CODE_FLIP<T>>(from + a, width, j.cq, codes, b - a, lines);
      job.x_first = a;
      for (std::uint64_t ow = a; ow < b; ow += PLANE_SPAN)
        row_of(job, 0, ow, std::min(b, ow + PLANE_SPAN), planes, plane, o_first, o_last);
    }
  });
}

}  // namespace

template <typename T>
nd::Array<T> dot_conv(const RowMajor<T>& given, std::int32_t zero_point, const DotWeights& w, const ConvShape& s,
                      const ChannelFactors& factors, T* planes, std::uint64_t plane) {
  const std::uint64_t channels = s.out_channels();
  const nd::Shape shape{s.batch, s.out_h, s.out_w, channels};
  const std::uint64_t rows = s.batch * s.out_h;
  const bool dots = dot_products_on(kernel_isa());
  // Pieces are evened over the threads, but the dot products' into planes:
  // evened, 8-bit products of 512 rows took 3 to 12 % less on four AVX-512
  // threads, but a 1x1 convolution of 128 channels to 512 at 28 x 28 into
  // planes 8 % more.
  const std::uint64_t tile = dot_tile_pixels(kernel_isa(), w.vectors);
  const RowPieces cut(rows, s.out_w, tile);
  const RowPieces dealt = dots && planes != nullptr ? cut : cut.evened(tile);
  const std::uint64_t depth = given.shape()[3], cq = (depth + 3) / 4;
  // One quad a pixel (an image's colours, say): the sums of sixteen pixels
  // of one output channel share a vector and go into the planes as they
  // leave the registers.
  const bool plane_lines = planes != nullptr && dots && cq == 1 && s.sw == 1 && plane == s.out_h * s.out_w;
  // A work unit's pixels go on into the planes from its caches where it has
  // enough of them; fewer, and each plane's lines would be written in small
  // pieces by several threads in turn.
  const bool fused = planes != nullptr && !plane_lines && dealt.piece >= FUSED_PIXELS;
  // With the dot products, their ends at the planes' lines; the pairs'
  // rows on four AVX2 threads measured 2 to 3 % slower so.
  const RowPieces pieces = fused && dots ? lined_pieces(dealt, plane, sizeof(T), s.kh * s.kw * depth) : dealt;
  // Short pieces that would not fill a plane's lines: the pool's items are
  // then whole images times blocks of output channels, where there are as
  // many as RowPieces deals and an image's block fits the caches. Of 1024
  // and 2048 channels at 14 x 14 and 7 x 7 (16 and 32 items) on four
  // AVX-512 threads, the NCHW rows measured 0.83 to 0.85 and 1.26 to 1.30
  // of the NHWC ones so, 0.69 to 0.76 and 0.87 to 0.88 moved afterwards; of
  // 512 channels (8 items), 0.72 to 0.78 so against 0.84 to 0.94.
  const std::uint64_t block_width = w.vectors * DOT_LANES, blocks = (channels + block_width - 1) / block_width;
  const std::uint64_t images = planes != nullptr ? rows * s.out_w / plane : 0;
  constexpr std::uint8_t FLIP = CODE_FLIP<T>;
  // One row of a 1x1 convolution (in_one_row; a matrix product's) of whole
  // quads that need no sums: its codes may be read as they lie.
  const bool one_row = cq * 4 == depth && w.zeros.empty() && rows == 1 && s.kh == 1 && s.kw == 1 && s.sw == 1 &&
                       given.shape()[1] == 1 && given.shape()[2] == s.out_w;
  const bool from_planes = !given.view.is_standard_layout();
  // Channel planes whose codes the dot products may read once moved into
  // lines of quads, signed ones flipped there.
  const bool lines_of_planes = from_planes && dots && lies_as_planes(given.view);
  const auto workers = static_cast<std::uint64_t>(std::max(parallel_workers(), 1));
  // An image's planes of such a row into the output's: the sums leave
  // the registers as plane lines. Of 64 channels to 256 at 56 x 56 on four
  // AVX-512 threads, the NCHW row measured .96 to .98 of the NHWC one so,
  // against .77 to .81 read by the units and moved into planes after; of
  // 512 to 256 at 20 x 20, .93 to .94 against .75 to .80; of 256 to 1024 at
  // 14 x 14 by groups of blocks, .93 to 1.00 against .77 by the blocks.
  const bool planes_both = planes != nullptr && !plane_lines && one_row && lines_of_planes && plane == s.out_w &&
                           planes_into_planes_fit(s.out_w, blocks, workers);
  const bool by_blocks = !planes_both && planes != nullptr && !plane_lines && !fused && dots && blocks > 1 &&
                         images * blocks >= RowPieces::ITEMS_PER_THREAD * workers &&
                         plane * block_width * sizeof(T) <= PLANES_STAGE_BYTES;
  // The pieces' units then read them themselves, a run of pixels at a time.
  const bool units_read = !plane_lines && !by_blocks && !planes_both && one_row;
  // Channel planes are read so where the dot products take them; else they
  // go into pixels first. Of 64 channels to 32 at 160 x 160 on four AVX-512
  // threads, the NCHW row measured 1.0 to 1.3 of the NHWC one so, and 0.75
  // to 0.79 moved first; from 64 channels to 256 at 56 x 56, 0.87 to 0.91
  // against 0.77 to 0.86.
  const bool planes_read = units_read && lines_of_planes;
  // Signed codes in pixels are flipped so, without a pass over the whole
  // input first that the other threads wait on.
  const bool flips_read = units_read && !from_planes && FLIP != 0;
  // The blocks read such planes once moved into lines of quads on this
  // thread: an image of 196 pixels fills the moves into pixels poorly, and
  // on the pool they saved nothing. Of 2048 channels to 512 at 7 x 7 on one
  // AVX-512 thread, the NCHW row measured .98 to .99 of the NHWC one so,
  // against .81 to .83 moved into pixels; of 256 to 1024 at 14 x 14 on
  // four, .75 to .77 against .69 to .72.
  const bool block_lines = by_blocks && one_row && lines_of_planes;
  const std::uint64_t line = (s.out_w + 15) / 16 * 16;
  std::optional<nd::ScratchLease> line_codes;
  if (block_lines) {
    line_codes.emplace(line * depth);
    dot_avx512::quad_lines<FLIP>(reinterpret_cast<const std::uint8_t*>(given.view.data()), s.out_w, cq,
                                 reinterpret_cast<std::uint8_t*>(line_codes->data()), s.out_w, line);
  }
  std::optional<RowMajor<T>> moved;
  if (from_planes && !planes_read && !block_lines && !planes_both) {
    moved.emplace(nd::ArrayView<T>{});
    moved->copy = pad_nhwc<T>(given.view, Padding{}, T{});
    moved->view = moved->copy.view();
  }
  const RowMajor<T>& x = moved ? *moved : given;
  const auto& xs = x.shape();
  const std::uint64_t pixels = xs[0] * xs[1] * xs[2];
  nd::Array<std::uint8_t> copy;
  const std::uint8_t* codes = block_lines ? reinterpret_cast<const std::uint8_t*>(line_codes->data())
                              : planes_read || flips_read || planes_both
                                  ? reinterpret_cast<const std::uint8_t*>(x.data())
                                  : quad_codes(x, dots, copy);
  const std::uint32_t z = static_cast<std::uint32_t>(zero_point) + FLIP;
  const std::vector<std::int32_t> start = sum_starts(w, z, static_cast<std::uint32_t>(s.kh * s.kw * depth));
  std::vector<std::int32_t> window_sums;
  if (!w.zeros.empty()) window_sums = window_code_sums(pixel_code_sums(codes, pixels, cq * 4), xs[1], xs[2], 0, s);

  nd::Array<T> out;
  const bool into_planes = plane_lines || fused || by_blocks || planes_both;
  if (!into_planes)
    out = nd::Array<T>::from_storage(nd::Memory::allocate_for_overwrite(nd::checked_byte_len(shape, sizeof(T))), shape);
  DotJob j{codes,
           w.kernels.data(),
           start.data(),
           w.zeros.empty() ? nullptr : w.zeros.data(),
           window_sums.empty() ? nullptr : window_sums.data(),
           xs[1],
           xs[2],
           cq,
           w.vectors,
           s,
           into_planes ? nullptr : out.data_mut(),
           nullptr,
           false,
           factors.output_zero_point};
  if (block_lines) j.quad_lines = line;
  const ChannelVectors requant = channel_vectors(factors, channels, w.bias.size() / DOT_LANES);
  j.requant = requant.vectors.get();
  j.left = requant.left;
  if (plane_lines) {
    const std::uint64_t item = dot_avx512::PLANE_SPAN * dot_avx512::PLANE_ITEM_SPANS;
    const std::uint64_t per_row = (s.out_w + item - 1) / item;
    const auto row_of = j.left ? dot_avx512::plane_row<T, true> : dot_avx512::plane_row<T, false>;
    try_parallel_for_chunks(rows * per_row, 1, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t i = first; i < last; ++i) {
        const std::uint64_t ow = i % per_row * item;
        row_of(j, i / per_row, ow, std::min(ow + item, s.out_w), planes, plane, 0, channels);
      }
    });
  } else if (by_blocks) {
    dot_blocks_into_planes<T>(j, images, planes, plane);
  } else if (planes_both) {
    dot_planes_into_planes<T>(j, codes, planes, plane, workers);
  } else {
    dot_pieces<T>(j, pieces, fused, planes, plane, planes_read || flips_read ? codes : nullptr,
                  flips_read ? UnitCodes::Flipped : UnitCodes::Planes);
  }
  // Without fusing, the result goes into the planes afterwards: by its rows
  // where they are an image's, else each image as one row.
  if (planes != nullptr && !into_planes)
    pixels_into_planes_on_pool(
        out.data(), planes,
        s.out_h * s.out_w == plane ? shape : nd::Shape{out.len() / (plane * channels), 1, plane, channels});
  return planes != nullptr ? nd::Array<T>() : std::move(out);
}

template <typename T>
DotInput dot_input(const nd::ArrayView<T>& x, std::int32_t zero_point, std::uint64_t border_h, std::uint64_t border_w) {
  constexpr std::uint8_t FLIP = CODE_FLIP<T>;
  const nd::Shape& xs = x.shape();
  const std::uint64_t h = xs[1], w = xs[2], depth = xs[3], cq = (depth + 3) / 4, stride = cq * 4;
  DotInput d;
  d.hp = h + 2 * border_h;
  d.wp = w + 2 * border_w;
  d.cq = cq;
  d.depth = depth;
  d.zero = static_cast<std::uint32_t>(zero_point) + FLIP;
  // Every code of a pixel's channels is written below; only a part quad's
  // padding is left as made.
  const nd::Shape shape{xs[0], d.hp, d.wp, stride};
  d.codes = stride == depth ? nd::Array<std::uint8_t>::from_storage(
                                  nd::Memory::allocate_for_overwrite(nd::checked_byte_len(shape, 1)), shape)
                            : nd::Array<std::uint8_t>::zeros(shape);
  std::uint8_t* to = d.codes.data_mut();
  const auto code = static_cast<std::uint8_t>(d.zero);
  const std::int64_t* s = x.strides().data();
  const bool packed = s[3] == 1, rows_packed = packed && s[2] == static_cast<std::int64_t>(depth);
  // Channel planes go by the layout move: read a pixel at a time, a plane
  // apart, 256 planes of 64 x 64 fell into one set of the first-level cache
  // and took 1.8 ms, a third of a transposed convolution's call.
  const bool planes = !packed && lies_as_planes(x);
  const auto flip = dot_products_on(kernel_isa()) ? dot_avx512::flip : pair_avx2::flip;
  // About 64 KiB of lines an item.
  const std::uint64_t line = d.wp * stride, lines = std::max<std::uint64_t>(1, (std::uint64_t{64} << 10) / line);
  const auto border = [&](std::uint8_t* px, std::uint64_t count) {
    for (std::uint64_t c = 0; c < count; ++c) std::memset(px + c * stride, code, depth);
  };
  try_parallel_for_chunks(xs[0] * d.hp, lines, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t r = first; r < last; ++r) {
      const std::uint64_t n = r / d.hp, y = r % d.hp;
      std::uint8_t* px = to + r * line;
      if (y < border_h || y - border_h >= h) {
        border(px, d.wp);
        continue;
      }
      border(px, border_w);
      border(px + (border_w + w) * stride, border_w);
      const T* from = x.data() + static_cast<std::int64_t>(n) * s[0] + static_cast<std::int64_t>(y - border_h) * s[1];
      std::uint8_t* inner = px + border_w * stride;
      if (planes) {
        const std::uint64_t yy = y - border_h;
        const PixelRows<T> rows{reinterpret_cast<T*>(inner) - yy * line, w, line, stride};
        planes_into_pixels<T>(x.data() + static_cast<std::int64_t>(n) * s[0], h * w, depth, rows, yy * w, w);
        if constexpr (FLIP != 0)
          for (std::uint64_t c = 0; c < w; ++c)
            for (std::uint64_t k = 0; k < depth; ++k) inner[c * stride + k] ^= FLIP;
        continue;
      }
      if (rows_packed) {
        flip(reinterpret_cast<const std::uint8_t*>(from), inner, w, depth, stride, FLIP);
        continue;
      }
      for (std::uint64_t c = 0; c < w; ++c, from += s[2], inner += stride) {
        if (packed) {
          flip(reinterpret_cast<const std::uint8_t*>(from), inner, 1, depth, stride, FLIP);
        } else {
          for (std::uint64_t k = 0; k < depth; ++k)
            inner[k] = static_cast<std::uint8_t>(from[static_cast<std::int64_t>(k) * s[3]]) ^ FLIP;
        }
      }
    }
  });
  return d;
}

template <typename T>
void dot_parts(const DotInput& x, std::span<const DotPart> parts, std::uint64_t channels, const ChannelFactors& factors,
               T* out) {
  if (parts.empty()) return;
  const KernelIsa isa = kernel_isa();
  const bool dots = dot_products_on(isa);
  const std::uint64_t vectors = parts.front().weights->vectors, stride = x.cq * 4;
  std::vector<std::int32_t> pixel_sums;
  if (std::any_of(parts.begin(), parts.end(), [](const DotPart& p) { return !p.weights->zeros.empty(); }))
    pixel_sums = pixel_code_sums(x.codes.data(), x.codes.len() / stride, stride);
  const ChannelVectors requant = channel_vectors(factors, channels, parts.front().weights->bias.size() / DOT_LANES);
  struct Made {
    std::vector<std::int32_t> start, window_sums;
    PartJob job;
  };
  std::vector<Made> made(parts.size());
  PartPieces pieces;
  const std::uint64_t tile = !dots          ? pair_avx2::PIXELS
                             : vectors == 4 ? dot_avx512::DOT_PIXELS<4>
                             : vectors == 3 ? dot_avx512::DOT_PIXELS<3>
                                            : dot_avx512::DOT_PIXELS<2>;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const DotPart& p = parts[i];
    const ConvShape& s = p.at.shape;
    Made& m = made[i];
    m.start = sum_starts(*p.weights, x.zero, static_cast<std::uint32_t>(s.kh * s.kw * x.depth));
    if (!p.weights->zeros.empty()) m.window_sums = window_code_sums(pixel_sums, x.hp, x.wp, p.at.origin, s);
    m.job = PartJob{DotJob{x.codes.data() + p.at.origin * stride, p.weights->kernels.data(), m.start.data(),
                           p.weights->zeros.empty() ? nullptr : p.weights->zeros.data(),
                           m.window_sums.empty() ? nullptr : m.window_sums.data(), x.hp, x.wp, x.cq, vectors, s, out,
                           requant.vectors.get(), requant.left, factors.output_zero_point},
                    &p.at};
    pieces.add(p.at, tile);
  }
  const RowKernel row_of = row_kernel<T, PartRows>(dots, vectors);
  for_each_part_piece(pieces, 0, [&](std::uint64_t part, const RowPieces::Item& at, std::int32_t*) {
    row_of(made[part].job, at.row, at.first, at.last, 0, ALL_BLOCKS);
  });
}

template bool byte_pairs_fit<std::uint8_t>(const QuantizedWeights&);
template bool byte_pairs_fit<std::int8_t>(const QuantizedWeights&);
template DotWeights dot_weights<std::uint8_t>(const QuantizedWeights&);
template DotWeights dot_weights<std::int8_t>(const QuantizedWeights&);
template nd::Array<std::uint8_t> dot_conv<std::uint8_t>(const RowMajor<std::uint8_t>&, std::int32_t, const DotWeights&,
                                                        const ConvShape&, const ChannelFactors&, std::uint8_t*,
                                                        std::uint64_t);
template nd::Array<std::int8_t> dot_conv<std::int8_t>(const RowMajor<std::int8_t>&, std::int32_t, const DotWeights&,
                                                      const ConvShape&, const ChannelFactors&, std::int8_t*,
                                                      std::uint64_t);
template DotInput dot_input<std::uint8_t>(const nd::ArrayView<std::uint8_t>&, std::int32_t, std::uint64_t,
                                          std::uint64_t);
template DotInput dot_input<std::int8_t>(const nd::ArrayView<std::int8_t>&, std::int32_t, std::uint64_t, std::uint64_t);
template void dot_parts<std::uint8_t>(const DotInput&, std::span<const DotPart>, std::uint64_t, const ChannelFactors&,
                                      std::uint8_t*);
template void dot_parts<std::int8_t>(const DotInput&, std::span<const DotPart>, std::uint64_t, const ChannelFactors&,
                                     std::int8_t*);

}  // namespace conv_fast_detail
}  // namespace halcyte
