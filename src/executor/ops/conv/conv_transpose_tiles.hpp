// The phased transposed convolution's register tiles for one vector width
// (see conv_transpose_phases.cpp).
//
// No include guard: conv_transpose_phases.cpp includes this file once per
// instruction set, inside a namespace that takes the set's integer lanes
// (int_lanes.hpp) and defines any_lane (whether a lane is not zero) and
// PIXELS (the pixels of a register tile) under that set's target options,
// after PhaseJob.

constexpr std::uint64_t VECTORS = BLOCK_OUTPUTS / LANES;

// `count` channel pairs of one tap into the sums of PB pixels a pixel of
// `pixel` entries apart, from the input at `x` and the block's weights at
// `w` on. Every weight vector loaded serves PB pixels and every input pair
// VECTORS vectors.
template <int PB>
[[gnu::always_inline]] inline void add_pairs(V (&acc)[PB][VECTORS], const std::int16_t* x, const std::int16_t* w,
                                             std::uint64_t count, std::uint64_t pixel) {
  for (std::uint64_t c = 0; c < count; ++c, x += 2, w += 2 * BLOCK_OUTPUTS) {
    V wv[VECTORS];
#pragma GCC unroll 4
    for (std::uint64_t v = 0; v < VECTORS; ++v) wv[v] = load(w + 2 * v * LANES);
#pragma GCC unroll 12
    for (int p = 0; p < PB; ++p) {
      const V xv = broadcast_pair(x + p * pixel);
#pragma GCC unroll 4
      for (std::uint64_t v = 0; v < VECTORS; ++v) acc[p][v] = add(acc[p][v], madd(xv, wv[v]));
    }
  }
}

// Whether some sum lies further from zero than 2^31 - 1 less its reach over
// the next span (`reach` [BLOCK_OUTPUTS] times the largest |x - z_in|): the
// only sums that might leave 32 bits within it. The room is never negative:
// a reach is at most 2 * CHECK_PAIRS * 32767 and the distance 255.
template <int PB>
[[gnu::always_inline]] inline bool past_margins(const V (&acc)[PB][VECTORS], const std::int32_t* reach,
                                                std::int32_t distance) {
  Sums past{};
#pragma GCC unroll 4
  for (std::uint64_t v = 0; v < VECTORS; ++v) {
    const Sums room = std::numeric_limits<std::int32_t>::max() - (Sums)load(reach + v * LANES) * distance;
#pragma GCC unroll 12
    for (int p = 0; p < PB; ++p) {
      const Sums s = (Sums)acc[p][v];
      past |= (s > room) | (s < -room);
    }
  }
  return any_lane((V)past);
}

// The sums [PB, BLOCK_OUTPUTS] at `at` of PB pixels of a phase's output
// row, the first one's input at `x` (its group's channels at the phase's
// first tap), by the block whose weights, reaches and starting sums are at
// `w`, `reach` and `bias`. Checked: before each span the margins; at the
// first that fails, the span's index (over taps, then spans) and the sums
// before it. NO_SPAN when none fails or unchecked.
template <int PB, bool Checked>
inline std::uint64_t phase_tile(const PhaseJob& j, const std::int16_t* x, const std::int16_t* w,
                                const std::int32_t* reach, const std::int32_t* bias, std::int32_t* at) {
  V acc[PB][VECTORS];
#pragma GCC unroll 12
  for (int p = 0; p < PB; ++p)
#pragma GCC unroll 4
    for (std::uint64_t v = 0; v < VECTORS; ++v) acc[p][v] = load(bias + v * LANES);
  std::uint64_t stopped = NO_SPAN, span = 0;
  for (std::uint64_t i = 0; i < j.taps_h && stopped == NO_SPAN; ++i)
    for (std::uint64_t k = 0; k < j.taps_w && stopped == NO_SPAN; ++k, w += 2 * BLOCK_OUTPUTS * j.pairs) {
      const std::int16_t* xt = x + (i * j.wb + k) * j.pixel;
      if constexpr (Checked) {
        for (std::uint64_t q = 0; q < j.spans; ++q, ++span, reach += BLOCK_OUTPUTS) {
          if (past_margins(acc, reach, j.distance)) {
            stopped = span;
            break;
          }
          const std::uint64_t c0 = q * CHECK_PAIRS;
          add_pairs(acc, xt + 2 * c0, w + 2 * BLOCK_OUTPUTS * c0, std::min(CHECK_PAIRS, j.pairs - c0), j.pixel);
        }
      } else {
        add_pairs(acc, xt, w, j.pairs, j.pixel);
      }
    }
#pragma GCC unroll 12
  for (int p = 0; p < PB; ++p)
#pragma GCC unroll 4
    for (std::uint64_t v = 0; v < VECTORS; ++v) std::memcpy(at + p * BLOCK_OUTPUTS + v * LANES, &acc[p][v], sizeof(V));
  return stopped;
}

template <int PB, bool Checked>
inline std::uint64_t phase_tail(const PhaseJob& j, const std::int16_t* x, std::uint64_t count, const std::int16_t* w,
                                const std::int32_t* reach, const std::int32_t* bias, std::int32_t* at) {
  if constexpr (PB > 1) {
    if (count == PB) return phase_tile<PB, Checked>(j, x, w, reach, bias, at);
    return phase_tail<PB - 1, Checked>(j, x, count, w, reach, bias, at);
  } else {
    return phase_tile<1, Checked>(j, x, w, reach, bias, at);
  }
}

// phase_tile for `count` pixels, 1 to PIXELS.
inline std::uint64_t tile(const PhaseJob& j, const std::int16_t* x, std::uint64_t count, const std::int16_t* w,
                          const std::int32_t* reach, const std::int32_t* bias, std::int32_t* at, bool checked) {
  return checked ? phase_tail<PIXELS, true>(j, x, count, w, reach, bias, at)
                 : phase_tail<PIXELS, false>(j, x, count, w, reach, bias, at);
}
