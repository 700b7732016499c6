// The unchecked quantized convolution on 16-bit operands for one vector
// width (see conv_fast.cpp).
//
// No include guard: conv_fast.cpp includes this file once per instruction
// set, inside a namespace that defines the vector type V and its operations
// zero, load, madd (pairs of 16-bit products added into 32-bit lanes), add
// and lane_sum, under that set's target options.

// OB output channels of one pixel from `first` on, at `taps` (one pointer
// per kernel position into the padded input).
template <int OB>
inline void narrow_pixel(const NarrowJob& j, const std::int16_t* const* taps, std::uint64_t first,
                         std::int32_t* out) {
  constexpr std::uint64_t STEP = sizeof(V) / 2;
  const std::uint64_t kernel = j.s.kh * j.s.kw * j.cp;
  // Unrolled so that the accumulators stay in registers.
  V acc[OB];
#pragma GCC unroll 8
  for (int q = 0; q < OB; ++q) acc[q] = zero();
  const std::int16_t* w = j.w.data() + first * kernel;
  for (std::uint64_t t = 0; t < j.s.kh * j.s.kw; ++t, w += j.cp) {
    const std::int16_t* x = taps[t];
    for (std::uint64_t c = 0; c < j.cp; c += STEP) {
      const V xv = load(x + c);
#pragma GCC unroll 8
      for (int q = 0; q < OB; ++q) acc[q] = add(acc[q], madd(xv, load(w + q * kernel + c)));
    }
  }
#pragma GCC unroll 8
  for (int q = 0; q < OB; ++q)
    out[q] = static_cast<std::int32_t>(static_cast<std::uint32_t>(j.bias[first + q]) +
                                       static_cast<std::uint32_t>(lane_sum(acc[q])));
}

// Output rows [first, last) of the sums.
inline void narrow_rows(const NarrowJob& j, std::uint64_t first, std::uint64_t last) {
  const ConvShape& s = j.s;
  const std::int16_t* taps[MAX_NARROW_TAPS];
  const std::uint64_t channels = s.out_channels();
  for (std::uint64_t row = first; row < last; ++row) {
    const std::uint64_t n = row / s.out_h, oh = row % s.out_h;
    for (std::uint64_t ow = 0; ow < s.out_w; ++ow) {
      for (std::uint64_t i = 0; i < s.kh; ++i)
        for (std::uint64_t k = 0; k < s.kw; ++k)
          taps[i * s.kw + k] = j.x.data() + ((n * j.hp + oh * s.sh + i * s.dh) * j.wp + ow * s.sw + k * s.dw) * j.cp;
      std::int32_t* out = j.sums + (row * s.out_w + ow) * channels;
      std::uint64_t o = 0;
      for (; o + 4 <= channels; o += 4) narrow_pixel<4>(j, taps, o, out + o);
      for (; o < channels; ++o) narrow_pixel<1>(j, taps, o, out + o);
    }
  }
}
