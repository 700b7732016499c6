// The unchecked quantized convolution on 16-bit operands for one vector
// width (see narrow_conv.cpp).
//
// No include guard: narrow_conv.cpp includes this file once per instruction
// set, inside a namespace that takes the set's integer lanes (int_lanes.hpp)
// and defines PIXELS (the pixels of a register tile) under that set's target
// options, after tile_sums.hpp.

constexpr std::uint64_t VECTORS = NARROW_OUTPUTS / LANES;

// x - zero_point for `pixels` pixels of `depth` channels, to pixels of
// `stride` entries; every difference fits 16 bits, so 16-bit wrapping
// arithmetic gives it exactly.
template <typename T>
void centre_pixels(const T* from, std::int16_t* to, std::uint64_t pixels, std::uint64_t depth, std::uint64_t stride,
                   std::int32_t zero_point) {
  constexpr std::uint64_t STEP = sizeof(V) / 2;
  typedef T Codes __attribute__((vector_size(STEP)));
  typedef std::uint16_t Words __attribute__((vector_size(sizeof(V))));
  const auto z = static_cast<std::uint16_t>(zero_point);
  for (std::uint64_t p = 0; p < pixels; ++p, from += depth, to += stride) {
    std::uint64_t c = 0;
    for (; c + STEP <= depth; c += STEP) {
      Codes codes;
      std::memcpy(&codes, from + c, sizeof codes);
      // Widened by the codes' own sign, as the scalar conversion does.
      typedef std::conditional_t<std::is_signed_v<T>, std::int16_t, std::uint16_t> Wide;
      typedef Wide WideWords __attribute__((vector_size(sizeof(V))));
      const Words words = (Words) __builtin_convertvector(codes, WideWords) - z;
      std::memcpy(to + c, &words, sizeof words);
    }
    for (; c < depth; ++c)
      to[c] = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint16_t>(from[c]) - z));
  }
}

// PB pixels of an output row from `ow` on times the NARROW_OUTPUTS output
// channels of block `ob`, each lane one output channel's sum, into the sums
// [PB, O] at `at`. Every weight vector loaded serves PB pixels and every
// input pair VECTORS vectors.
template <int PB>
inline void narrow_block(const NarrowJob& j, std::uint64_t row, std::uint64_t ow, std::uint64_t ob, std::int32_t* at) {
  const ConvShape& s = j.s;
  const std::uint64_t n = row / s.out_h, oh = row % s.out_h;
  const std::uint64_t pairs = j.cp / 2, pixel_step = s.sw * j.cp;
  V acc[PB][VECTORS];
#pragma GCC unroll 8
  for (int p = 0; p < PB; ++p)
#pragma GCC unroll 4
    for (std::uint64_t v = 0; v < VECTORS; ++v) acc[p][v] = load(j.bias + ob * NARROW_OUTPUTS + v * LANES);
  const std::int16_t* w = j.w + ob * s.kh * s.kw * j.cp * NARROW_OUTPUTS;
  for (std::uint64_t i = 0; i < s.kh; ++i)
    for (std::uint64_t k = 0; k < s.kw; ++k) {
      const std::int16_t* x = j.x + ((n * j.hp + oh * s.sh + i * s.dh) * j.wp + ow * s.sw + k * s.dw) * j.cp;
      for (std::uint64_t c = 0; c < pairs; ++c, x += 2, w += 2 * NARROW_OUTPUTS) {
        V wv[VECTORS];
#pragma GCC unroll 4
        for (std::uint64_t v = 0; v < VECTORS; ++v) wv[v] = load(w + 2 * v * LANES);
#pragma GCC unroll 8
        for (int p = 0; p < PB; ++p) {
          const V xv = broadcast_pair(x + p * pixel_step);
#pragma GCC unroll 4
          for (std::uint64_t v = 0; v < VECTORS; ++v) acc[p][v] = add(acc[p][v], madd(xv, wv[v]));
        }
      }
    }
  const std::uint64_t channels = s.out_channels();
  const std::uint64_t o0 = ob * NARROW_OUTPUTS, kept = std::min(NARROW_OUTPUTS, channels - o0);
  store_kept_lanes(acc, at + o0, channels, kept);
}

// The last `count` (below PB) pixels of a row in one tile.
template <int PB>
inline void narrow_tail(const NarrowJob& j, std::uint64_t row, std::uint64_t ow, std::uint64_t ob, std::uint64_t count,
                        std::int32_t* at) {
  if constexpr (PB > 1) {
    if (count == PB - 1)
      narrow_block<PB - 1>(j, row, ow, ob, at);
    else
      narrow_tail<PB - 1>(j, row, ow, ob, count, at);
  }
}

// The sums [last - first, O] of pixels [first, last) of output row `row`
// (over N and OH): per block of output channels, whose kernels stay in the
// first-level cache, every pixel.
inline void narrow_row(const NarrowJob& j, std::uint64_t row, std::uint64_t first, std::uint64_t last,
                       std::int32_t* sums) {
  const std::uint64_t channels = j.s.out_channels(), blocks = (channels + NARROW_OUTPUTS - 1) / NARROW_OUTPUTS;
  for (std::uint64_t ob = 0; ob < blocks; ++ob) {
    std::uint64_t ow = first;
    for (; ow + PIXELS <= last; ow += PIXELS) narrow_block<PIXELS>(j, row, ow, ob, sums + (ow - first) * channels);
    narrow_tail<PIXELS>(j, row, ow, ob, last - ow, sums + (ow - first) * channels);
  }
}
