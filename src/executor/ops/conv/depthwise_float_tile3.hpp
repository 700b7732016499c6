// The float depthwise convolution's three-tap tile for one vector width
// (see depthwise_conv2d_float_fast.cpp).
//
// No include guard: depthwise_conv2d_float_fast.cpp includes this file once
// per instruction set, inside a namespace that defines, under that set's
// target options, Vec (a register of float lanes), Lanes (which of them
// hold channels), Terms (which of them take a term), and load, store,
// weight_terms, input_terms, add_plain and add_terms on them. The source is
// the same on every set, so what runs here holds there.

// A tile of P pixels whose windows lie inside, of three taps across at
// dilation 1 and a stride of S: each input pixel of a kernel row is loaded
// once for every tap that reads it. Kernel row i adds to pixel p the input
// pixels p * S, p * S + 1 and p * S + 2 in that order, as the loop over taps
// does.
template <int P, int S, bool PLAIN>
[[gnu::always_inline]] inline void tile3(const DepthwiseJob<float>& j, const float* x, const TapRange& t,
                                         const float* w, Vec bias, Lanes lanes, float* out) {
  constexpr int SPAN = (P - 1) * S + 3;
  const std::int64_t pixel = j.xs[2];
  const std::int64_t row_step = static_cast<std::int64_t>(j.dh) * j.xs[1];
  Vec acc[P];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) acc[p] = bias;
  const float* xr = x + static_cast<std::int64_t>(t.i0) * row_step;
  const float* wr = w + t.i0 * 3 * j.channels;
  for (std::uint64_t i = t.i0; i < t.i1; ++i, xr += row_step, wr += 3 * j.channels) {
    Vec wv[3];
    [[maybe_unused]] Terms w_terms[3];
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) {
      wv[k] = load(lanes, wr + static_cast<std::uint64_t>(k) * j.channels);
      if constexpr (!PLAIN) w_terms[k] = weight_terms(lanes, wv[k]);
    }
#pragma GCC unroll 32
    for (int q = 0; q < SPAN; ++q) {
      const Vec xv = load(lanes, xr + q * pixel);
      [[maybe_unused]] Terms x_terms;
      if constexpr (!PLAIN) x_terms = input_terms(xv);
#pragma GCC unroll 3
      for (int k = 0; k < 3; ++k) {
        const int p = (q - k) / S;
        if (q - k < 0 || (q - k) % S != 0 || p >= P) continue;
        if constexpr (PLAIN)
          acc[p] = add_plain(acc[p], xv, wv[k]);
        else
          acc[p] = add_terms(acc[p], w_terms[k], x_terms, xv, wv[k]);
      }
    }
  }
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) store(lanes, out + p * j.channels, acc[p]);
}
