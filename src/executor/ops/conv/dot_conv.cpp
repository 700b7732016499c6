#include "executor/ops/conv/dot_conv.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/conv_requant_avx512.hpp"

namespace halcyte {
namespace conv_fast_detail {

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

template DotWeights dot_weights<std::uint8_t>(const QuantizedWeights&);
template DotWeights dot_weights<std::int8_t>(const QuantizedWeights&);
template nd::Array<std::uint8_t> dot_conv<std::uint8_t>(const RowMajor<std::uint8_t>&, std::int32_t, const DotWeights&,
                                                        const ConvShape&, const ChannelFactors&);
template nd::Array<std::int8_t> dot_conv<std::int8_t>(const RowMajor<std::int8_t>&, std::int32_t, const DotWeights&,
                                                      const ConvShape&, const ChannelFactors&);

}  // namespace conv_fast_detail
}  // namespace halcyte
