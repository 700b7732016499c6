// The quantized depthwise convolution's kernels for one vector width (see
// quantized_depthwise_conv2d_fast.cpp).
//
// No include guard: quantized_depthwise_conv2d_fast.cpp includes this file
// once per instruction set, inside a namespace that takes the set's integer
// lanes (int_lanes.hpp; a lane of Sums is an output channel) and defines,
// under that set's target options, Requant with requant_lanes and
// store_requantized (one channel block's requantization, as
// requantize_channels does it, its codes stored) and PIXELS (the output
// pixels of a register tile). The source is the same on every set, so what
// runs here holds there.

// The codes of channels [HALF * LANES, (HALF + 1) * LANES) of two pixels,
// channel by channel, the first pixel's code first.
template <std::uint64_t HALF, typename Codes, std::size_t... I>
[[gnu::always_inline]] inline Codes interleaved(Codes a, Codes b, std::index_sequence<I...>) {
  return __builtin_shufflevector(a, b, (I % 2 == 0 ? HALF * LANES + I / 2 : 2 * LANES + HALF * LANES + I / 2)...);
}

// Channels [0, 2 LANES) of pixels a and b as pairs of codes into
// to[0, 4 LANES); with `one`, channels [0, LANES) into to[0, 2 LANES).
template <typename T>
[[gnu::always_inline]] inline void pair_vectors(const T* a, const T* b, std::int16_t* to, bool one) {
  typedef T Codes __attribute__((vector_size(2 * LANES)));
  const Codes va = load<Codes>(a), vb = load<Codes>(b);
  const Words low = widen<T>(interleaved<0>(va, vb, std::make_index_sequence<2 * LANES>()));
  std::memcpy(to, &low, sizeof low);
  if (one) return;
  const Words high = widen<T>(interleaved<1>(va, vb, std::make_index_sequence<2 * LANES>()));
  std::memcpy(to + 2 * LANES, &high, sizeof high);
}

// Channels [0, LANES) of pixels a and b as pair_vectors pairs them with
// `one`, loading those alone: a group of channels that ends half a step in
// went through the copies below at every pair, and groups of 48 channels
// at 28 x 28 took 1.6 times a whole group's time a channel.
template <typename T, std::size_t... I>
[[gnu::always_inline]] inline void pair_half_vectors(const T* a, const T* b, std::int16_t* to,
                                                     std::index_sequence<I...>) {
  typedef T Half __attribute__((vector_size(LANES)));
  typedef T Codes __attribute__((vector_size(2 * LANES)));
  const Words w =
      widen<T>((Codes)__builtin_shufflevector(load<Half>(a), load<Half>(b), (I % 2 == 0 ? I / 2 : LANES + I / 2)...));
  std::memcpy(to, &w, sizeof w);
}
template <typename T>
[[gnu::always_inline]] inline void pair_half_vectors(const T* a, const T* b, std::int16_t* to) {
  pair_half_vectors(a, b, to, std::make_index_sequence<2 * LANES>());
}

// The `channels` codes at a and b as pairs into to[0, 2 cp), cp the channels
// rounded up to LANES; the lanes past the channels pair the zero point's
// code, under zero weights.
template <typename T>
[[gnu::always_inline]] inline void pair_codes(const T* a, const T* b, std::uint64_t channels, std::uint64_t cp,
                                              T zero_code, std::int16_t* to) {
  std::uint64_t c = 0;
  for (; c + 2 * LANES <= channels; c += 2 * LANES) pair_vectors(a + c, b + c, to + 2 * c, false);
  if (c == cp) return;
  if (channels - c == LANES) return pair_half_vectors(a + c, b + c, to + 2 * c);
  T last_a[2 * LANES], last_b[2 * LANES];
  std::fill_n(last_a, 2 * LANES, zero_code);
  std::fill_n(last_b, 2 * LANES, zero_code);
  std::memcpy(last_a, a + c, (channels - c) * sizeof(T));
  std::memcpy(last_b, b + c, (channels - c) * sizeof(T));
  pair_vectors(last_a, last_b, to + 2 * c, cp - c == LANES);
}

// The output channels [c_lo, c_lo + channels) of a chunk: their pairs are
// `cp` lanes wide, and `staged` holds two pixels of them for a depth
// multiplier above 1.
template <typename T>
struct ChannelGroup {
  std::uint64_t c_lo, channels, cp;
  T* staged;
};

// Input rows [first, first + held) of image `image` of a group's channels,
// laid out from channel planes into `pixels` [rows, W, channels] as the
// pairing reaches them: in order, each row once, where the kernel is not
// dilated down the rows (else a row may be laid out again). A slab of
// several rows lays out blocks that span them, where one row of a narrow
// image would fill a block's few pixels.
template <typename T>
struct PlaneRows {
  T* pixels;
  std::uint64_t rows;
  std::uint64_t image = ~std::uint64_t{0}, first = 0, held = 0;
};

// A pair of codes as one 16-bit element, LANES of them: of a position,
// one a channel, or of a channel, one a position. A 16-byte lane holds
// LANE_PAIRS of them.
typedef std::uint16_t PairWords __attribute__((vector_size(2 * LANES)));
constexpr std::uint64_t LANE_PAIRS = LANES < 8 ? LANES : 8;

// The low (or HIGH) halves of each lane of a and b zipped, a's first.
template <bool HIGH, std::size_t... I>
[[gnu::always_inline]] inline PairWords lane_zipped(PairWords a, PairWords b, std::index_sequence<I...>) {
  return __builtin_shufflevector(
      a, b,
      ((I % 2 == 0 ? 0 : LANES) + I / LANE_PAIRS * LANE_PAIRS + I % LANE_PAIRS / 2 + (HIGH ? LANE_PAIRS / 2 : 0))...);
}

// The low (or HIGH) halves of a and b side by side.
template <bool HIGH, std::size_t... I>
[[gnu::always_inline]] inline PairWords halves(PairWords a, PairWords b, std::index_sequence<I...>) {
  return __builtin_shufflevector(a, b, ((I < LANES / 2 ? I : I - LANES / 2 + LANES) + (HIGH ? LANES / 2 : 0))...);
}

// Rows r[0, LANES) of pairs transposed, r[i][k] into r[k][i]. Each group
// of LANE_PAIRS rows takes log2(LANE_PAIRS) rounds of zips within lanes, of
// row i with row i + LANE_PAIRS / 2 (the low halves into row 2i, the high
// ones into 2i + 1), each round moving a bit of an element's index within
// its lane into its row's; where a vector holds two lanes, the two groups
// then swap lanes.
[[gnu::always_inline]] inline void transpose_pairs(PairWords (&r)[LANES]) {
  constexpr std::uint64_t H = LANE_PAIRS / 2;
#pragma GCC unroll 2
  for (std::uint64_t group = 0; group < LANES; group += LANE_PAIRS) {
#pragma GCC unroll 3
    for (std::uint64_t round = 1; round < LANE_PAIRS; round *= 2) {
      PairWords t[LANE_PAIRS];
#pragma GCC unroll 8
      for (std::uint64_t i = 0; i < H; ++i) {
        t[2 * i] = lane_zipped<false>(r[group + i], r[group + i + H], std::make_index_sequence<LANES>());
        t[2 * i + 1] = lane_zipped<true>(r[group + i], r[group + i + H], std::make_index_sequence<LANES>());
      }
#pragma GCC unroll 8
      for (std::uint64_t i = 0; i < LANE_PAIRS; ++i) r[group + i] = t[i];
    }
  }
  if (LANES == 2 * LANE_PAIRS) {
#pragma GCC unroll 8
    for (std::uint64_t q = 0; q < LANE_PAIRS; ++q) {
      const PairWords a = r[q], b = r[q + LANE_PAIRS];
      r[q] = halves<false>(a, b, std::make_index_sequence<LANES>());
      r[q + LANE_PAIRS] = halves<true>(a, b, std::make_index_sequence<LANES>());
    }
  }
}

// The V at `at` codes past `codes`, of `size` codes, where it reaches past
// either end: those outside read as zeros, which no stored lane holds.
template <typename V, typename T>
[[gnu::noinline, gnu::cold]] V load_clipped(const T* codes, std::int64_t size, std::int64_t at) {
  constexpr auto N = static_cast<std::int64_t>(sizeof(V) / sizeof(T));
  T v[N] = {};
  const std::int64_t from = std::max<std::int64_t>(at, 0), to = std::min(at + N, size);
  if (from < to) std::memcpy(v + (from - at), codes + from, (to - from) * sizeof(T));
  return load<V>(v);
}

// Two rows' codes side by side, a's first.
template <typename Codes, typename RowCodes, std::size_t... I>
[[gnu::always_inline]] inline Codes rows_joined(RowCodes a, RowCodes b, std::index_sequence<I...>) {
  return __builtin_shufflevector(a, b, I...);
}

// Where pair_planes_row reads: the planes' codes, `size` of them, and for
// the tile at hand column `col` of row `row` of the group's first plane;
// columns outside the input masked to `zero` where not `all_inside`.
template <typename T>
struct PlaneTile {
  typedef T Codes __attribute__((vector_size(2 * LANES)));
  const T* planes;
  std::int64_t size, row, col, plane;
  bool all_inside;
  Codes inside, zero;
  // A channel's codes of the tile's LANES positions, their pairs' two
  // codes adjacent, from the first at `at`; with CLIPPED, those past either
  // end of the planes read as zeros.
  template <bool CLIPPED>
  [[gnu::always_inline]] PairWords pairs(std::int64_t at) const {
    Codes c;
    if (!CLIPPED || (at >= 0 && at <= size - static_cast<std::int64_t>(sizeof c)))
      c = load<Codes>(planes + at);
    else
      c = load_clipped<Codes>(planes, size, at);
    if (!all_inside) c = (c & inside) | (zero & ~inside);
    return (PairWords)c;
  }
};

// The tile's pairs of the LANES channels from its first code `first` on,
// the first `kept` of them, into r: all in one go where each load stays
// within the planes (its loads reach `reach` codes past `first`), else
// each clipped to them, the channels past `kept` the zero point's pairs.
template <typename Tile>
[[gnu::always_inline]] inline void tile_pairs(const Tile& tile, std::int64_t first, std::uint64_t kept,
                                              std::int64_t reach, PairWords zero_pairs, PairWords (&r)[LANES]) {
  if (kept == LANES && first >= 0 && first + reach <= tile.size) {
#pragma GCC unroll 16
    for (std::uint64_t k = 0; k < LANES; ++k)
      r[k] = tile.template pairs<false>(first + static_cast<std::int64_t>(k) * tile.plane);
  } else {
    for (std::uint64_t k = 0; k < LANES; ++k)
      r[k] = k < kept ? tile.template pairs<true>(first + static_cast<std::int64_t>(k) * tile.plane) : zero_pairs;
  }
}

// ---- 16 lanes: a tile's pairs transposed in 64-byte vectors.
//
// A tile of 16 channels' codes in two halves of 8 pairs each (half s of
// channel k from the planes' code first + k * plane + s * half_step). Each
// half of a channel is a quarter of a vector: vector v = (k1 k0 s) holds in
// block b = (k3 k2) channel 4b + 2k1 + k0, its pairs c = (c2 c1 c0) in
// order. An unpack of 16-bit pairs within blocks (by k0) and one of 32-bit
// pairs (by k1) leave in each block the pairs of channels 4b + [0, 4) in
// order, those of even positions c in its low 8 bytes and of odd ones in
// its high 8 bytes, vector (c1 c2 s); an unpack of the bytes then widens
// each position's 32 codes into one vector. Fewer and cheaper shuffles
// than rounds of zips on 32-byte vectors and a widening of each. Only the
// AVX-512 set instantiates it, so that its intrinsics compile there alone;
// block_tile_8 is the same on AVX2.

// A block tile's 16 codes of one channel from `at`, of planes of `size`
// codes: the zero point's for a channel not `kept`, zeros past either end
// of the planes; `whole` where the tile's every load is kept and inside.
template <typename T>
[[gnu::always_inline]] inline __m128i tile_piece(const T* planes, std::int64_t size, std::int64_t at, bool whole,
                                                 bool kept, __m128i zero_piece) {
  if (whole) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + at));
  if (!kept) return zero_piece;
  if (at >= 0 && at <= size - 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + at));
  return load_clipped<__m128i>(planes, size, at);
}

// The low (or HIGH) 8 bytes of each block of x widened by T's sign.
template <bool HIGH, typename T>
[[gnu::always_inline]] inline __m512i block_widened(__m512i x) {
  const __m512i zero = _mm512_setzero_si512();
  if constexpr (std::is_signed_v<T>)
    return _mm512_srai_epi16(HIGH ? _mm512_unpackhi_epi8(zero, x) : _mm512_unpacklo_epi8(zero, x), 8);
  return HIGH ? _mm512_unpackhi_epi8(x, zero) : _mm512_unpacklo_epi8(x, zero);
}

// The tile's pairs of position c of half s as store(s, c, words), for
// every s and c: channels from `kept` on take the zero point's pairs, and
// where not `all_inside`, codes outside the input (0 in inside[16 s, 16 s
// + 16)) take it too; loads that reach past either end of the planes, of
// `size` codes, read zeros there.
template <typename T, typename Store>
[[gnu::always_inline]] inline void block_tile_16(const T* planes, std::int64_t size, std::int64_t first,
                                                 std::int64_t plane, std::int64_t half_step, std::uint64_t kept,
                                                 bool all_inside, const T* inside, T zero_code, Store store) {
  static_assert(LANES == 16 && sizeof(T) == 1, "a tile of 16 channels of 8-bit codes");
  const __m128i zero_piece = _mm_set1_epi8(static_cast<char>(zero_code));
  const bool whole = kept == 16 && first >= 0 && first + 15 * plane + half_step + 16 <= size;
  // Opaque to the caller's loop: hoisted out of it, the 32 offsets spill,
  // and reloading each costs more than working it out again.
  asm("" : "+r"(plane), "+r"(half_step));
  const auto piece = [&](std::uint64_t k, std::int64_t s) __attribute__((always_inline)) {
    const std::int64_t at = first + static_cast<std::int64_t>(k) * plane + s * half_step;
    return tile_piece(planes, size, at, whole, k < kept, zero_piece);
  };
  __m512i z[8];
#pragma GCC unroll 8
  for (std::uint64_t v = 0; v < 8; ++v) {
    const std::int64_t s = static_cast<std::int64_t>(v % 2);
    const std::uint64_t k = v / 2;
    __m512i b = _mm512_castsi128_si512(piece(k, s));
    b = _mm512_inserti32x4(b, piece(k + 4, s), 1);
    b = _mm512_inserti32x4(b, piece(k + 8, s), 2);
    z[v] = _mm512_inserti32x4(b, piece(k + 12, s), 3);
  }
  if (!all_inside) {
    const __m512i zero = _mm512_set1_epi8(static_cast<char>(zero_code));
#pragma GCC unroll 2
    for (std::uint64_t s = 0; s < 2; ++s) {
      const __m512i in = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(inside + 16 * s)));
      const __mmask64 keep = _mm512_test_epi8_mask(in, in);
#pragma GCC unroll 4
      for (std::uint64_t v = s; v < 8; v += 2) z[v] = _mm512_mask_blend_epi8(keep, zero, z[v]);
    }
  }
  // By k0: vector (k1 k0 s) into (k1 c2 s), pairs (k3 k2 c1 c0 k0).
  __m512i a[8];
#pragma GCC unroll 2
  for (std::uint64_t v = 0; v < 8; v += 4)
#pragma GCC unroll 2
    for (std::uint64_t s = 0; s < 2; ++s) {
      a[v + s] = _mm512_unpacklo_epi16(z[v + s], z[v + 2 + s]);
      a[v + 2 + s] = _mm512_unpackhi_epi16(z[v + s], z[v + 2 + s]);
    }
    // By k1: vector (k1 c2 s) into (c1 c2 s), pairs (k3 k2 c0 k1 k0).
#pragma GCC unroll 4
  for (std::uint64_t v = 0; v < 4; ++v) {
    const __m512i c1_0 = _mm512_unpacklo_epi32(a[v], a[v + 4]), c1_1 = _mm512_unpackhi_epi32(a[v], a[v + 4]);
    const std::uint64_t s = v % 2, c2 = v / 2;
    store(s, 4 * c2, (Words)block_widened<false, T>(c1_0));
    store(s, 4 * c2 + 1, (Words)block_widened<true, T>(c1_0));
    store(s, 4 * c2 + 2, (Words)block_widened<false, T>(c1_1));
    store(s, 4 * c2 + 3, (Words)block_widened<true, T>(c1_1));
  }
}

// ---- 8 lanes: block_tile_16's transpose in 32-byte vectors (AVX2).
//
// A tile of 8 channels of 8 pairs, channel k's from first + k * plane:
// vector v = (k1 k0) holds channel 4b + v in block b; the unpacks by k0 and
// by k1 leave vector (c1 c2), positions of even c in each block's low 8
// bytes and of odd c in its high 8, and the widening unpack makes each
// position's vector. Only the AVX2 set instantiates it.

// The low (or HIGH) 8 bytes of each block of x widened by T's sign.
template <bool HIGH, typename T>
[[gnu::always_inline]] inline __m256i half_blocks_widened(__m256i x) {
  const __m256i zero = _mm256_setzero_si256();
  if constexpr (std::is_signed_v<T>)
    return _mm256_srai_epi16(HIGH ? _mm256_unpackhi_epi8(zero, x) : _mm256_unpacklo_epi8(zero, x), 8);
  return HIGH ? _mm256_unpackhi_epi8(x, zero) : _mm256_unpacklo_epi8(x, zero);
}

// The tile's pairs of position c as store(c, words), for every c, as
// block_tile_16 gives a half's.
template <typename T, typename Store>
[[gnu::always_inline]] inline void block_tile_8(const T* planes, std::int64_t size, std::int64_t first,
                                                std::int64_t plane, std::uint64_t kept, bool all_inside,
                                                const T* inside, T zero_code, Store store) {
  static_assert(LANES == 8 && sizeof(T) == 1, "a tile of 8 channels of 8-bit codes");
  const __m128i zero_piece = _mm_set1_epi8(static_cast<char>(zero_code));
  const bool whole = kept == 8 && first >= 0 && first + 7 * plane + 16 <= size;
  const auto piece = [&](std::uint64_t k) __attribute__((always_inline)) {
    return tile_piece(planes, size, first + static_cast<std::int64_t>(k) * plane, whole, k < kept, zero_piece);
  };
  __m256i z[4];
#pragma GCC unroll 4
  for (std::uint64_t v = 0; v < 4; ++v)
    z[v] = _mm256_inserti128_si256(_mm256_castsi128_si256(piece(v)), piece(v + 4), 1);
  if (!all_inside) {
    const __m256i zero = _mm256_set1_epi8(static_cast<char>(zero_code));
    const __m256i keep = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(inside)));
#pragma GCC unroll 4
    for (std::uint64_t v = 0; v < 4; ++v) z[v] = _mm256_blendv_epi8(zero, z[v], keep);
  }
  // By k0: vector (k1 k0) into (k1 c2), pairs (k2 c1 c0 k0).
  __m256i a[4];
#pragma GCC unroll 2
  for (std::uint64_t v = 0; v < 4; v += 2) {
    a[v] = _mm256_unpacklo_epi16(z[v], z[v + 1]);
    a[v + 1] = _mm256_unpackhi_epi16(z[v], z[v + 1]);
  }
  // By k1: vector (k1 c2) into (c1 c2), pairs (k2 c0 k1 k0).
#pragma GCC unroll 2
  for (std::uint64_t c2 = 0; c2 < 2; ++c2) {
    const __m256i c1_0 = _mm256_unpacklo_epi32(a[c2], a[c2 + 2]), c1_1 = _mm256_unpackhi_epi32(a[c2], a[c2 + 2]);
    store(4 * c2, (Words)half_blocks_widened<false, T>(c1_0));
    store(4 * c2 + 1, (Words)half_blocks_widened<true, T>(c1_0));
    store(4 * c2 + 2, (Words)half_blocks_widened<false, T>(c1_1));
    store(4 * c2 + 3, (Words)half_blocks_widened<true, T>(c1_1));
  }
}

// Row y of image n from the group's channel planes as pair_row's pairs,
// with no row of pixels between, where pairs start every other column and
// their taps are one column apart (a stride of 2): a pair's two codes then
// lie side by side in its channel's plane, and each code is in one pair.
// LANES positions of LANES channels at a time, each channel's codes of
// them loaded as LANES pairs, transposed in registers and widened. Columns
// outside the input take the zero point's code. Out of line, and chosen
// apart from pair_row: inlined into it, it changed that function's code for
// the rows that go through pixels, which then ran slower.
template <typename T>
[[gnu::noinline]] void pair_planes_row(const DepthwiseJob<T>& j, const ChannelGroup<T>& group, std::uint64_t n,
                                       std::uint64_t y, std::int16_t* to) {
  using Tile = PlaneTile<T>;
  const std::uint64_t cp = group.cp, plane = j.in_h * j.in_w;
  Tile tile{j.planes,
            static_cast<std::int64_t>(j.batch * j.channels * plane),
            static_cast<std::int64_t>((n * j.channels + group.c_lo) * plane + y * j.in_w),
            0,
            static_cast<std::int64_t>(plane),
            true,
            typename Tile::Codes{},
            typename Tile::Codes{}};
  tile.zero += j.zero_code;
  const PairWords zero_pairs = (PairWords)tile.zero;
  const auto in_w = static_cast<std::int64_t>(j.in_w);
  constexpr auto TILE_CODES = static_cast<std::int64_t>(2 * LANES);
  // Read once: the pairs' stores may alias whatever lies in memory, so each
  // tile read them again.
  const T* const planes = j.planes;
  const T zero_code = j.zero_code;
  const std::uint64_t positions = j.positions, channels = group.channels;
  for (std::uint64_t m = 0; m < positions; m += LANES) {
    const std::uint64_t count = std::min<std::uint64_t>(LANES, positions - m);
    tile.col = static_cast<std::int64_t>(2 * m) - static_cast<std::int64_t>(j.left);
    tile.all_inside = tile.col >= 0 && tile.col + TILE_CODES <= in_w;
    if (!tile.all_inside)
      for (std::int64_t i = 0; i < TILE_CODES; ++i)
        tile.inside[i] = tile.col + i >= 0 && tile.col + i < in_w ? static_cast<T>(~T{0}) : T{0};
    for (std::uint64_t at = 0; at < channels; at += LANES) {
      const std::int64_t first = tile.row + static_cast<std::int64_t>(at) * tile.plane + tile.col;
      const std::uint64_t kept = std::min<std::uint64_t>(LANES, channels - at);
      if constexpr (LANES == 16) {
        std::int16_t* out = to + m * 2 * cp + 2 * at;
        block_tile_16(
            planes, tile.size, first, tile.plane, 16, kept, tile.all_inside, reinterpret_cast<const T*>(&tile.inside),
            zero_code, [&](std::uint64_t s, std::uint64_t c, Words w) __attribute__((always_inline)) {
              if (8 * s + c < count) std::memcpy(out + (8 * s + c) * 2 * cp, &w, sizeof w);
            });
        continue;
      }
      if constexpr (LANES == 8) {
        std::int16_t* out = to + m * 2 * cp + 2 * at;
        block_tile_8(
            planes, tile.size, first, tile.plane, kept, tile.all_inside, reinterpret_cast<const T*>(&tile.inside),
            zero_code, [&](std::uint64_t c, Words w) __attribute__((always_inline)) {
              if (c < count) std::memcpy(out + c * 2 * cp, &w, sizeof w);
            });
        continue;
      }
      PairWords r[LANES];
      tile_pairs(tile, first, kept, static_cast<std::int64_t>(LANES - 1) * tile.plane + TILE_CODES, zero_pairs, r);
      transpose_pairs(r);
      std::int16_t* out = to + m * 2 * cp + 2 * at;
      const auto store = [&](std::uint64_t t) __attribute__((always_inline)) {
        const Words w = widen<T>((typename Tile::Codes)r[t]);
        std::memcpy(out + t * 2 * cp, &w, sizeof w);
      };
      if (count == LANES) {
#pragma GCC unroll 16
        for (std::uint64_t t = 0; t < LANES; ++t) store(t);
      } else {
        for (std::uint64_t t = 0; t < count; ++t) store(t);
      }
    }
  }
}

// Where pair_planes_rows reads: a PlaneTile over two rows `in_w` codes
// apart, each with half of a channel's codes of the tile.
template <typename T>
struct PlaneRowsTile : PlaneTile<T> {
  typedef T RowCodes __attribute__((vector_size(LANES)));
  std::int64_t in_w;
  template <bool CLIPPED>
  [[gnu::always_inline]] PairWords pairs(std::int64_t at) const {
    const auto row = [&](std::int64_t from) __attribute__((always_inline)) {
      if (!CLIPPED || (from >= 0 && from <= this->size - static_cast<std::int64_t>(sizeof(RowCodes))))
        return load<RowCodes>(this->planes + from);
      return load_clipped<RowCodes>(this->planes, this->size, from);
    };
    typename PlaneTile<T>::Codes c =
        rows_joined<typename PlaneTile<T>::Codes>(row(at), row(at + in_w), std::make_index_sequence<2 * LANES>());
    if (!this->all_inside) c = (c & this->inside) | (this->zero & ~this->inside);
    return (PairWords)c;
  }
};

// Rows y and y + 1 of image n as pair_planes_row pairs one, into `to` and
// `next`, where they hold half a tile's positions or fewer: each tile then
// takes both rows' positions, the first half row y's.
template <typename T>
[[gnu::noinline]] void pair_planes_rows(const DepthwiseJob<T>& j, const ChannelGroup<T>& group, std::uint64_t n,
                                        std::uint64_t y, std::int16_t* to, std::int16_t* next) {
  using Tile = PlaneRowsTile<T>;
  const std::uint64_t cp = group.cp, plane = j.in_h * j.in_w;
  const auto in_w = static_cast<std::int64_t>(j.in_w);
  Tile tile{{j.planes, static_cast<std::int64_t>(j.batch * j.channels * plane),
             static_cast<std::int64_t>((n * j.channels + group.c_lo) * plane + y * j.in_w), 0,
             static_cast<std::int64_t>(plane), true, typename Tile::Codes{}, typename Tile::Codes{}},
            in_w};
  tile.zero += j.zero_code;
  const PairWords zero_pairs = (PairWords)tile.zero;
  constexpr std::uint64_t HALF = LANES / 2;
  constexpr auto ROW_CODES = static_cast<std::int64_t>(LANES);
  const std::int64_t reach = static_cast<std::int64_t>(LANES - 1) * tile.plane + in_w + ROW_CODES;
  for (std::uint64_t m = 0; m < j.positions; m += HALF) {
    const std::uint64_t count = std::min<std::uint64_t>(HALF, j.positions - m);
    tile.col = static_cast<std::int64_t>(2 * m) - static_cast<std::int64_t>(j.left);
    tile.all_inside = tile.col >= 0 && tile.col + ROW_CODES <= in_w;
    if (!tile.all_inside)
      for (std::int64_t i = 0; i < ROW_CODES; ++i) {
        const T keep = tile.col + i >= 0 && tile.col + i < in_w ? static_cast<T>(~T{0}) : T{0};
        tile.inside[i] = keep;
        tile.inside[i + ROW_CODES] = keep;
      }
    for (std::uint64_t at = 0; at < group.channels; at += LANES) {
      const std::int64_t first = tile.row + static_cast<std::int64_t>(at) * tile.plane + tile.col;
      if constexpr (LANES == 16) {
        std::int16_t* const out[2] = {to + m * 2 * cp + 2 * at, next + m * 2 * cp + 2 * at};
        block_tile_16(
            j.planes, tile.size, first, tile.plane, in_w, std::min<std::uint64_t>(LANES, group.channels - at),
            tile.all_inside, reinterpret_cast<const T*>(&tile.inside),
            j.zero_code, [&](std::uint64_t s, std::uint64_t c, Words w) __attribute__((always_inline)) {
              if (c < count) std::memcpy(out[s] + c * 2 * cp, &w, sizeof w);
            });
        continue;
      }
      PairWords r[LANES];
      tile_pairs(tile, first, std::min<std::uint64_t>(LANES, group.channels - at), reach, zero_pairs, r);
      transpose_pairs(r);
      std::int16_t* const out[2] = {to + m * 2 * cp + 2 * at, next + m * 2 * cp + 2 * at};
      const auto store = [&](std::uint64_t t) __attribute__((always_inline)) {
        const Words w = widen<T>((typename Tile::Codes)r[t]);
        std::memcpy(out[t / HALF] + t % HALF * 2 * cp, &w, sizeof w);
      };
      if (count == HALF) {
#pragma GCC unroll 16
        for (std::uint64_t t = 0; t < LANES; ++t) store(t);
      } else {
        for (std::uint64_t t = 0; t < count; ++t) {
          store(t);
          store(t + HALF);
        }
      }
    }
  }
}

// Padded row `hp` of image `n` as DepthwiseJob's pairs [positions, cp, 2] of
// the group's channels.
template <typename T>
void pair_row(const DepthwiseJob<T>& j, const ChannelGroup<T>& group, PlaneRows<T>& slab, std::uint64_t n,
              std::uint64_t hp, std::int16_t* to) {
  const std::uint64_t g = j.pair_columns, cp = group.cp;
  const bool inside = hp >= j.top && hp - j.top < j.in_h;
  // From channel planes, the row's pixels of the group's channels alone.
  const std::uint64_t c = j.planes != nullptr ? group.channels : j.channels;
  const std::uint64_t c_lo = j.planes != nullptr ? 0 : group.c_lo;
  const T* row = nullptr;
  if (inside && j.planes != nullptr) {
    const std::uint64_t y = hp - j.top, plane = j.in_h * j.in_w;
    if (slab.image != n || y < slab.first || y - slab.first >= slab.held) {
      slab.image = n;
      slab.first = y;
      slab.held = std::min(slab.rows, j.in_h - y);
      planes_into_pixels(j.planes + (n * j.channels + group.c_lo) * plane + y * j.in_w, plane, group.channels,
                         PixelRows<T>{slab.pixels, j.in_w, j.in_w * group.channels, group.channels}, 0,
                         slab.held * j.in_w);
    }
    row = slab.pixels + (y - slab.first) * j.in_w * c;
  } else if (inside) {
    row = j.x + (n * j.in_h + (hp - j.top)) * j.in_w * c;
  }
  const auto pixel = [&](std::uint64_t wp, T* stage) -> const T* {
    if (row == nullptr || wp < j.left || wp - j.left >= j.in_w) return j.fill;
    const T* p = row + (wp - j.left) * c;
    if (j.multiplier == 1) return p + c_lo;
    for (std::uint64_t oc = 0; oc < group.channels; ++oc) stage[oc] = p[(group.c_lo + oc) / j.multiplier];
    return stage;
  };
  const auto any = [&](std::uint64_t m) {
    const std::uint64_t wa = m * g;
    const T* a = pixel(wa, group.staged);
    // A pair past the padded row is one tap's, beside a zero weight.
    const T* b = j.dw < j.padded_w - wa ? pixel(wa + j.dw, group.staged + group.channels) : j.fill;
    pair_codes(a, b, group.channels, cp, j.zero_code, to + m * 2 * cp);
  };
  // Positions [m0, m1) have both pixels in the input, where they are read.
  std::uint64_t m0 = j.positions, m1 = j.positions;
  if (row != nullptr && j.multiplier == 1) {
    m0 = std::min(j.positions, (j.left + g - 1) / g);
    m1 = j.in_w > j.dw ? std::clamp((j.left + j.in_w - j.dw + g - 1) / g, m0, j.positions) : m0;
  }
  for (std::uint64_t m = 0; m < m0; ++m) any(m);
  if (m0 < m1) {
    const T* a = row + (m0 * g - j.left) * c + c_lo;
    std::int16_t* at = to + m0 * 2 * cp;
    for (std::uint64_t m = m0; m < m1; ++m, a += g * c, at += 2 * cp)
      pair_codes(a, a + j.dw * c, group.channels, cp, j.zero_code, at);
  }
  for (std::uint64_t m = m1; m < j.positions; ++m) any(m);
}

// Where an output row of a group's channels goes: pixel ow's channel
// c_lo + at to pixels[ow * step + at].
template <typename T>
struct OutputRow {
  T* pixels;
  std::uint64_t step;
};

// P pixels of an output row from `ow` on times the LANES output channels
// from c0 on (lane `at` of the group's pairs), requantized into `out`;
// unless WHOLE, only the lanes below the output channels. Every weight
// vector loaded serves P pixels. With UNROLLED, the kernel has 3 rows of 2
// pairs of taps (3x3 or 3x4), whose loops unroll.
template <int P, bool WHOLE, bool LEFT, bool UNROLLED, typename T>
[[gnu::always_inline]] inline void depthwise_tile(const DepthwiseJob<T>& j, const std::int16_t* const* rows,
                                                  const OutputRow<T>& out_row, std::uint64_t ow, std::uint64_t c0,
                                                  std::uint64_t at, std::uint64_t cp, const Requant& f) {
  // Wrapping sums: the codes are not centred, and only the whole sum is
  // known to fit 32 bits.
  Lanes acc[P];
  const Lanes start = load<Lanes>(j.starts + c0);
#pragma GCC unroll 12
  for (int p = 0; p < P; ++p) acc[p] = start;
  // A lone pixel's step is never taken: steps are the model's to choose.
  const std::uint64_t pixel_step = P > 1 ? j.position_step * 2 * cp : 0;
  const std::uint64_t pair_step = j.pair_step * 2 * cp;
  const std::uint64_t first = ow * j.position_step * 2 * cp + 2 * at;
  const std::int16_t* w = j.w + 2 * c0;
  const std::uint64_t kh = UNROLLED ? 3 : j.kh, pairs = UNROLLED ? 2 : j.pairs;
#pragma GCC unroll 3
  for (std::uint64_t i = 0; i < kh; ++i) {
    const std::int16_t* x = rows[i] + first;
#pragma GCC unroll 2
    for (std::uint64_t k = 0; k < pairs; ++k, x += pair_step, w += 2 * j.weight_channels) {
      const Words wv = load<Words>(w);
#pragma GCC unroll 12
      for (int p = 0; p < P; ++p) acc[p] += (Lanes)madd(load<Words>(x + p * pixel_step), wv);
    }
  }
  const Sums zero_point = Sums{} + j.output_zero_point;
  // Read before the codes are stored, which may alias anything.
  const std::uint64_t stride = out_row.step, kept = WHOLE ? LANES : j.out_channels - c0;
  T* out = out_row.pixels + ow * stride + at;
#pragma GCC unroll 12
  for (int p = 0; p < P; ++p) store_requantized<LEFT>(out + p * stride, (Sums)acc[p], f, zero_point, kept);
}

// Every channel block of the group for `count` (at most P) pixels from `ow`
// on, in one tile.
template <int P, bool LEFT, bool UNROLLED, typename T>
[[gnu::always_inline]] inline void depthwise_pixels(const DepthwiseJob<T>& j, const ChannelGroup<T>& group,
                                                    const Requant* blocks, const std::int16_t* const* rows,
                                                    const OutputRow<T>& out_row, std::uint64_t ow,
                                                    std::uint64_t count) {
  if constexpr (P > 0) {
    if (count != P) return depthwise_pixels<P - 1, LEFT, UNROLLED>(j, group, blocks, rows, out_row, ow, count);
    std::uint64_t at = 0;
    for (; at + LANES <= group.channels; at += LANES)
      depthwise_tile<P, true, LEFT, UNROLLED>(j, rows, out_row, ow, group.c_lo + at, at, group.cp, blocks[at / LANES]);
    if (at < group.channels)
      depthwise_tile<P, false, LEFT, UNROLLED>(j, rows, out_row, ow, group.c_lo + at, at, group.cp, blocks[at / LANES]);
  }
}

// Item `item` of the parallel loop: a chunk of output rows (over N and OH)
// times a group of output channels. Each padded input row its rows read is
// paired once while the item holds it: in slot hp % ring, where the rows of
// one output row never meet, or else in the slot of its kernel row. With
// PLANE_PAIRS, rows inside the input are paired from channel planes
// (pair_planes_row), with TWO_ROWS two adjacent rows at once; template
// arguments, so that the other rows' code is what it was without them,
// which measured faster.
template <bool LEFT, bool PLANE_PAIRS, bool TWO_ROWS, typename T>
void depthwise_item(const DepthwiseJob<T>& j, std::uint64_t item) {
  const std::uint64_t chunk = item / j.groups, c_lo = item % j.groups * j.group_channels;
  const std::uint64_t first = chunk * j.chunk_rows, last = std::min(first + j.chunk_rows, j.batch * j.out_h);
  const std::uint64_t channels = std::min(j.group_channels, j.out_channels - c_lo);
  const std::uint64_t cp = (channels + LANES - 1) / LANES * LANES;
  const std::uint64_t row_words = j.positions * 2 * cp;
  const std::uint64_t slots = j.ring != 0 ? j.ring : j.kh;
  // The lease the call's record states, whose parts hold the widest group.
  nd::ScratchLease scratch(j.lease.bytes);
  std::int16_t* pairs = reinterpret_cast<std::int16_t*>(scratch.data());
  const ChannelGroup<T> group{c_lo, channels, cp, reinterpret_cast<T*>(scratch.data() + j.lease.staged)};
  PlaneRows<T> slab{reinterpret_cast<T*>(scratch.data() + j.lease.slab), j.lease.slab_rows};
  T* staging = reinterpret_cast<T*>(scratch.data() + j.lease.staging);
  const std::uint64_t out_rows = j.lease.out_rows;
  // Each channel block's requantization, made once. Not a std::vector: the
  // vectors of a set may be aligned past what its allocator gives.
  const std::unique_ptr<Requant[]> blocks(new Requant[cp / LANES]);
  for (std::uint64_t b = 0; b < cp / LANES; ++b)
    blocks[b] = requant_lanes(j.multipliers + c_lo + b * LANES, j.shifts + c_lo + b * LANES);
  std::vector<std::uint64_t> held(slots, ~std::uint64_t{0});
  std::vector<const std::int16_t*> rows(j.kh);
  const std::uint64_t plane = j.out_h * j.out_w;
  std::uint64_t staged_from = first;  // the first row in the staging area
  const auto flush = [&](std::uint64_t end) {
    if (end == staged_from) return;
    const std::uint64_t n = staged_from / j.out_h, oh = staged_from % j.out_h;
    pixel_run_into_planes(staging, channels, channels, (end - staged_from) * j.out_w,
                          j.out_planes + (n * j.out_channels + c_lo) * plane + oh * j.out_w, plane);
    staged_from = end;
  };
  for (std::uint64_t row = first; row < last; ++row) {
    const std::uint64_t n = row / j.out_h, oh = row % j.out_h;
    for (std::uint64_t i = 0; i < j.kh; ++i) {
      const std::uint64_t hp = oh * j.sh + i * j.dh;
      const std::uint64_t slot = j.ring != 0 ? hp % j.ring : i;
      std::int16_t* at = pairs + slot * row_words;
      const std::uint64_t key = n * j.padded_h + hp;
      if (held[slot] != key) {
        const bool inside = hp >= j.top && hp - j.top < j.in_h;
        // The next kernel row's row, where it goes into the same tiles: in
        // its slot of the ring, which holds no other row of this output row.
        const std::uint64_t next_slot = TWO_ROWS ? (hp + 1) % j.ring : 0;
        if (TWO_ROWS && inside && i + 1 < j.kh && hp + 1 - j.top < j.in_h && held[next_slot] != key + 1) {
          pair_planes_rows(j, group, n, hp - j.top, at, pairs + next_slot * row_words);
          held[next_slot] = key + 1;
        } else if (PLANE_PAIRS && inside) {
          pair_planes_row(j, group, n, hp - j.top, at);
        } else
          pair_row(j, group, slab, n, hp, at);
        held[slot] = key;
      }
      rows[i] = at;
    }
    // A staging area holds rows of one image.
    if (j.out_planes != nullptr && (row - staged_from == out_rows || (row != staged_from && oh == 0))) flush(row);
    const OutputRow<T> out_row = j.out_planes != nullptr
                                     ? OutputRow<T>{staging + (row - staged_from) * j.out_w * channels, channels}
                                     : OutputRow<T>{j.out + row * j.out_w * j.out_channels + c_lo, j.out_channels};
    // A tile's every channel block in turn, while its pairs are in cache.
    for (std::uint64_t ow = 0; ow < j.out_w; ow += PIXELS) {
      const std::uint64_t count = std::min<std::uint64_t>(PIXELS, j.out_w - ow);
      if (j.kh == 3 && j.pairs == 2)
        depthwise_pixels<PIXELS, LEFT, true>(j, group, blocks.get(), rows.data(), out_row, ow, count);
      else
        depthwise_pixels<PIXELS, LEFT, false>(j, group, blocks.get(), rows.data(), out_row, ow, count);
    }
  }
  if (j.out_planes != nullptr) flush(last);
}

// ---- Channel planes in and out: a channel's outputs as the lanes.
//
// Where the input and the result both lie as channel planes, taps one
// column apart at a stride of 1 along the rows, a channel is computed on
// its own, a vector of sums a run of its outputs, and no code moves between
// planes and pixels. A band of output rows takes each padded input row it
// reads once, of that channel alone, its codes widened to 16 bits, `pitch`
// columns to a row. Output (r, ow) of the band is lane q = r * pitch + ow
// of a run over the band, and reads kernel row i's codes from q plus a step
// of the kernel row: the band's input rows lie in classes by their
// remainder over the stride down the rows, each class's rows one after the
// other, so that every kernel row meets its rows as one run too. Lanes of
// columns past the output's are computed and dropped.
//
// A 32-bit lane then holds two adjacent codes, as the weights' pairs do:
// the vector from column q holds the first two taps of outputs q + 2l, the
// one from q + 1 those of outputs q + 2l + 1. Two vectors of sums take the
// even and the odd outputs of 2 LANES lanes, whose codes then alternate.

// The lanes of two vectors of sums, and the runs summed at once: four
// measured faster where the set has 32 vector registers, two where it has
// 16.
constexpr std::uint64_t RUN = 2 * LANES;
constexpr int RUNS_AT_ONCE = LANES == 16 ? 4 : 2;
static_assert(RUN <= COLUMN_WIDTH, "a run meets two rows at the most");

// A kernel row's rows in a band: in class `cls`, from the band's row
// `offset` of the class on.
struct KernelRowClass {
  std::uint64_t cls, offset;
};

// The band's input rows of a class: padded rows hp0 + k * sh + phase for k
// in [0, band rows + extra).
struct RowClass {
  std::uint64_t phase, extra;
};

// Input row `row` (its first code's index in the planes, of `size`),
// padded columns [0, columns), widened into `to`; padded columns outside
// the input, where `inside` is 0, take the zero point's code. In whole
// vectors: the last writes past the row, into what the next row
// overwrites or the slack.
template <typename T>
[[gnu::always_inline]] inline void widen_column_row(const DepthwiseJob<T>& j, std::int64_t row, std::int64_t size,
                                                    const T* inside, std::uint64_t columns, std::int16_t* to) {
  typedef T Codes __attribute__((vector_size(2 * LANES)));
  constexpr auto WIDTH = static_cast<std::int64_t>(2 * LANES);
  const auto left = static_cast<std::int64_t>(j.left), in_w = static_cast<std::int64_t>(j.in_w);
  const Codes zero = Codes{} + j.zero_code;
  const T* const planes = j.planes;
  const std::int64_t first = row - left, vectors = static_cast<std::int64_t>((columns + 2 * LANES - 1) / (2 * LANES));
  // Away from the planes' ends, each vector whole and blended with the
  // padding: the checks of every vector measured slower.
  if (first >= 0 && first + vectors * WIDTH <= size) {
    for (std::uint64_t col = 0; col < columns; col += 2 * LANES) {
      const Codes keep = load<Codes>(inside + col);
      const Codes c = (load<Codes>(planes + first + static_cast<std::int64_t>(col)) & keep) | (zero & ~keep);
      const Words w = widen<T>(c);
      std::memcpy(to + col, &w, sizeof w);
    }
    return;
  }
  for (std::uint64_t col = 0; col < columns; col += 2 * LANES) {
    const std::int64_t at = row + static_cast<std::int64_t>(col) - left;
    Codes c = at >= 0 && at <= size - WIDTH ? load<Codes>(planes + at) : load_clipped<Codes>(planes, size, at);
    if (at < row || at + WIDTH > row + in_w) {
      const Codes keep = load<Codes>(inside + col);
      c = (c & keep) | (zero & ~keep);
    }
    const Words w = widen<T>(c);
    std::memcpy(to + col, &w, sizeof w);
  }
}

// Where a band's outputs of a channel go: lane q of row r (q in [r *
// pitch, r * pitch + out_w)) to out[q - r * (pitch - out_w)], up to lane
// `lanes`, none past `end`; `row` and its first lane `from` follow the runs
// as they are stored, in order.
template <typename T>
struct ColumnOut {
  T* out;
  const T* end;
  std::uint64_t pitch, lanes;
  std::uint64_t row = 0, from = 0;
};

// One run's requantized codes from lane q on into their rows: a run is no
// longer than a row's lanes (the rows are at least COLUMN_WIDTH wide), so
// it meets two rows at the most.
template <typename T>
[[gnu::always_inline]] inline void store_column_run(const DepthwiseJob<T>& j, ColumnOut<T>& to, std::uint64_t q,
                                                    RunCodes codes) {
  const std::uint64_t pitch = to.pitch, dropped = pitch - j.out_w;
  while (to.from + pitch <= q) {
    ++to.row;
    to.from += pitch;
  }
  T* at = to.out + q - to.row * dropped;  // lane q's place in its row
  const std::uint64_t row_end = to.from + j.out_w, next = to.from + pitch;
  if (q + RUN <= row_end) return store_lanes(at, codes, 0, RUN, to.end);
  if (q < row_end) store_lanes(at, codes, 0, row_end - q, to.end);
  if (next < to.lanes && next < q + RUN)
    store_lanes(at + (next - q) - dropped, codes, next - q, std::min(q + RUN, next + j.out_w) - q, to.end);
}

// One channel's sums of `count` runs of a band from lane `q` on (G at a
// time), kernel row i's codes from rows[i], requantized into their rows.
template <int G, bool LEFT, bool UNROLLED, typename T>
[[gnu::always_inline]] inline void column_runs(const DepthwiseJob<T>& j, const std::int16_t* const* rows,
                                               const Words* weights, Lanes start, const Requant& f, Sums zero_point,
                                               ColumnOut<T>& to, std::uint64_t q, std::uint64_t count) {
  if constexpr (G > 0) {
    const std::uint64_t kh = UNROLLED ? 3 : j.kh, pairs = UNROLLED ? 2 : j.pairs;
    // Unrolled, the weights and rows stay in registers: the stored codes may
    // alias what they were read from.
    Words held_weights[UNROLLED ? 6 : 1];
    const std::int16_t* held_rows[UNROLLED ? 3 : 1];
    if constexpr (UNROLLED) {
      std::copy_n(weights, 6, held_weights);
      std::copy_n(rows, 3, held_rows);
      weights = held_weights;
      rows = held_rows;
    }
    for (; count >= G; count -= G, q += G * RUN) {
      Lanes acc[2 * G];
#pragma GCC unroll 8
      for (int v = 0; v < 2 * G; ++v) acc[v] = start;
#pragma GCC unroll 3
      for (std::uint64_t i = 0; i < kh; ++i) {
        const std::int16_t* x = rows[i] + q;
#pragma GCC unroll 2
        for (std::uint64_t k = 0; k < pairs; ++k, x += 2) {
          const Words w = weights[i * pairs + k];
#pragma GCC unroll 4
          for (int g = 0; g < G; ++g) {
            acc[2 * g] += (Lanes)madd(load<Words>(x + g * RUN), w);
            acc[2 * g + 1] += (Lanes)madd(load<Words>(x + g * RUN + 1), w);
          }
        }
      }
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g)
        store_column_run(j, to, q + g * RUN,
                         run_codes(requantized_codes<LEFT, T>((Sums)acc[2 * g], f, zero_point),
                                   requantized_codes<LEFT, T>((Sums)acc[2 * g + 1], f, zero_point)));
    }
    if (count > 0) column_runs<G / 2, LEFT, UNROLLED>(j, rows, weights, start, f, zero_point, to, q, count);
  }
}

// Item `item` of the parallel loop, as depthwise_item splits them, with a
// channel's outputs as the lanes.
template <bool LEFT, bool UNROLLED, typename T>
[[gnu::aligned(64)]] void column_item(const DepthwiseJob<T>& j, std::uint64_t item) {
  const std::uint64_t chunk = item / j.groups, c_lo = item % j.groups * j.group_channels;
  const std::uint64_t first = chunk * j.chunk_rows, last = std::min(first + j.chunk_rows, j.batch * j.out_h);
  const std::uint64_t channels = std::min(j.group_channels, j.out_channels - c_lo);
  const std::uint64_t pitch = j.column.lane_pitch, row_codes = pitch, band = j.column.band_rows;
  const std::uint64_t class_codes = j.column.class_codes;
  nd::ScratchLease scratch(j.lease.bytes);
  std::int16_t* codes = reinterpret_cast<std::int16_t*>(scratch.data());
  T* inside = reinterpret_cast<T*>(scratch.data() + j.column.inside);
  for (std::uint64_t col = 0; col < j.column.bytes_end - j.column.inside; ++col)
    inside[col] = col >= j.left && col - j.left < j.in_w ? static_cast<T>(~T{0}) : T{0};
  typedef T Codes __attribute__((vector_size(2 * LANES)));
  const Words zero_codes = widen<T>(Codes{} + j.zero_code);
  std::vector<KernelRowClass> kernel_rows(j.kh);
  // As many as the record counts, MAX_ROW_CLASSES at the most.
  RowClass classes[MAX_ROW_CLASSES];
  std::uint64_t class_count = 0;
  for (std::uint64_t i = 0; i < j.kh; ++i) {
    const std::uint64_t phase = i * j.dh % j.sh, offset = i * j.dh / j.sh;
    std::uint64_t c = 0;
    while (c < class_count && classes[c].phase != phase) ++c;
    if (c == class_count) classes[class_count++] = {phase, 0};
    classes[c].extra = std::max(classes[c].extra, offset);
    kernel_rows[i] = {c, offset};
  }
  // Each channel's rows are widened while the one before it is computed,
  // into the other half: read back at once, the loads would wait for the
  // stores they straddle.
  const std::uint64_t half = class_count * class_codes;
  std::vector<const std::int16_t*> rows(2 * j.kh);
  for (std::uint64_t i = 0; i < j.kh; ++i) {
    rows[i] = codes + kernel_rows[i].cls * class_codes + kernel_rows[i].offset * row_codes;
    rows[j.kh + i] = rows[i] + half;
  }
  const std::uint64_t taps = (UNROLLED ? 3 : j.kh) * (UNROLLED ? 2 : j.pairs);
  const std::unique_ptr<Words[]> weights(new Words[taps]);
  const std::uint64_t plane = j.in_h * j.in_w, out_plane = j.out_h * j.out_w;
  const auto size = static_cast<std::int64_t>(j.batch * j.channels * plane);
  const Sums zero_point = Sums{} + j.output_zero_point;
  for (std::uint64_t row = first; row < last;) {
    const std::uint64_t n = row / j.out_h, oh0 = row % j.out_h;
    const std::uint64_t held = std::min({band, last - row, j.out_h - oh0});
    // The lanes through the last output of the band's last row.
    const std::uint64_t lanes = (held - 1) * pitch + j.out_w;
    const auto widen_rows = [&](std::uint64_t oc) {
      // Read once: the codes' stores may alias whatever lies in memory, so
      // each row read them again.
      const std::uint64_t sh = j.sh, top = j.top, in_h = j.in_h, in_w = j.in_w, rows = held, classes_held = class_count;
      const std::uint64_t in = (n * j.channels + oc) * plane;
      std::int16_t* const to_half = codes + (oc - c_lo) % 2 * half;
      for (std::uint64_t c = 0; c < classes_held; ++c) {
        std::int16_t* to = to_half + c * class_codes;
        std::uint64_t hp = oh0 * sh + classes[c].phase;
        const std::uint64_t count = rows + classes[c].extra;
        for (std::uint64_t k = 0; k < count; ++k, hp += sh, to += row_codes) {
          if (hp >= top && hp - top < in_h)
            widen_column_row(j, static_cast<std::int64_t>(in + (hp - top) * in_w), size, inside, row_codes, to);
          else
            for (std::uint64_t m = 0; m < row_codes; m += 2 * LANES)
              std::memcpy(to + m, &zero_codes, sizeof zero_codes);
        }
      }
    };
    widen_rows(c_lo);
    for (std::uint64_t oc = c_lo; oc < c_lo + channels; ++oc) {
      if (oc + 1 < c_lo + channels) widen_rows(oc + 1);
      for (std::uint64_t t = 0; t < taps; ++t)
        weights[t] = (Words)broadcast_pair(j.w + 2 * (t * j.weight_channels + oc));
      std::int32_t multipliers[LANES];
      std::int8_t shifts[LANES];
      const Requant f = requant_lane(j.multipliers[oc], j.shifts[oc], multipliers, shifts);
      T* out = j.out_planes + (n * j.out_channels + oc) * out_plane + oh0 * j.out_w;
      ColumnOut<T> to{out, out + held * j.out_w, pitch, lanes};
      column_runs<RUNS_AT_ONCE, LEFT, UNROLLED>(j, rows.data() + (oc - c_lo) % 2 * j.kh, weights.get(),
                                                Lanes{} + static_cast<std::uint32_t>(j.starts[oc]), f, zero_point, to,
                                                0, (lanes + RUN - 1) / RUN);
    }
    row += held;
  }
}

// ---- Small channel planes: an output row of a channel as the lanes.
//
// Where the input and the result both lie as channel planes, taps one
// column apart at a stride of 1, and an output row fills more than half of
// V vectors of sums, each output row of a channel is V vectors: pair k of
// output ow holds columns ow + 2k and ow + 2k + 1 of its input row, so that
// an input row gives its vectors of pairs once, for the three output rows
// that read it. No code moves between planes and pixels, and a row's work
// is its vectors'.

// Two vectors of pairs of codes of an input row, where an output row of a
// channel is vectors of sums.
struct RowPairs {
  Words p[2];
};

// The same items' channel: its 3x3 or 3x4 kernel as pairs of weights in
// every lane, its requantization, and its output rows [oh0, oh0 + held) of
// image n, from `out` to `end`.
template <typename T>
struct PlaneChannel {
  Words weights[6];
  std::int32_t multipliers[LANES];  // read by a set that reads them from memory
  std::int8_t shifts[LANES];
  Requant f;
  Lanes start;
  T* out;
  const T* end;
  [[gnu::always_inline]] PlaneChannel(const DepthwiseJob<T>& j, std::uint64_t n, std::uint64_t oc, std::uint64_t oh0,
                                      std::uint64_t held)
      : f(requant_lane(j.multipliers[oc], j.shifts[oc], multipliers, shifts)),
        start(Lanes{} + static_cast<std::uint32_t>(j.starts[oc])),
        out(j.out_planes + (n * j.out_channels + oc) * j.out_h * j.out_w + oh0 * j.out_w),
        end(out + held * j.out_w) {
    for (std::uint64_t t = 0; t < 6; ++t) weights[t] = (Words)broadcast_pair(j.w + 2 * (t * j.weight_channels + oc));
  }
  PlaneChannel(const PlaneChannel&) = delete;
  PlaneChannel& operator=(const PlaneChannel&) = delete;
  // The output row over input rows x, y and z, its first `count` codes to
  // `at`.
  template <bool LEFT>
  [[gnu::always_inline]] void output_row(const RowPairs& x, const RowPairs& y, const RowPairs& z, Sums zero_point,
                                         T* at, std::uint64_t count) const {
    Lanes acc = start;
    acc += (Lanes)madd(x.p[0], weights[0]);
    acc += (Lanes)madd(x.p[1], weights[1]);
    acc += (Lanes)madd(y.p[0], weights[2]);
    acc += (Lanes)madd(y.p[1], weights[3]);
    acc += (Lanes)madd(z.p[0], weights[4]);
    acc += (Lanes)madd(z.p[1], weights[5]);
    store_row(at, requantized_codes<LEFT, T>((Sums)acc, f, zero_point), count, end);
  }
};

// Lane 2l + e of the pairs from column 2K on: column l + 2K + e.
template <std::uint64_t K, typename Codes, std::size_t... I>
[[gnu::always_inline]] inline Codes column_pairs(Codes c, std::index_sequence<I...>) {
  return __builtin_shufflevector(c, c, (I / 2 + I % 2 + 2 * K)...);
}

// Item `item` of the parallel loop, as depthwise_item splits them, each
// output row of a channel V vectors of sums (a 3x3 or 3x4 kernel).
template <bool LEFT, int V, typename T>
[[gnu::noinline]] void small_plane_item(const DepthwiseJob<T>& j, std::uint64_t item) {
  typedef T Codes __attribute__((vector_size(2 * LANES)));
  const std::uint64_t chunk = item / j.groups, c_lo = item % j.groups * j.group_channels;
  const std::uint64_t first = chunk * j.chunk_rows, last = std::min(first + j.chunk_rows, j.batch * j.out_h);
  const std::uint64_t channels = std::min(j.group_channels, j.out_channels - c_lo);
  constexpr auto WIDTH = static_cast<std::int64_t>(2 * LANES);
  const auto left = static_cast<std::int64_t>(j.left), in_w = static_cast<std::int64_t>(j.in_w);
  const Codes zero = Codes{} + j.zero_code;
  // Vector v reads padded columns from v LANES on.
  Codes inside[V];
  for (int v = 0; v < V; ++v)
    for (std::int64_t i = 0; i < WIDTH; ++i) {
      const std::int64_t col = v * static_cast<std::int64_t>(LANES) + i - left;
      inside[v][i] = col >= 0 && col < in_w ? static_cast<T>(~T{0}) : T{0};
    }
  const Words zero_words = widen<T>(zero);
  const std::uint64_t plane = j.in_h * j.in_w;
  const auto size = static_cast<std::int64_t>(j.batch * j.channels * plane);
  const Sums zero_point = Sums{} + j.output_zero_point;
  // Read once: the stores may alias whatever lies in memory, so each row
  // would read them again.
  const T* const planes = j.planes;
  const std::uint64_t top = j.top, in_h = j.in_h, width = j.in_w, out_w = j.out_w;
  std::uint64_t counts[V];
  for (int v = 0; v < V; ++v) counts[v] = std::min<std::uint64_t>(LANES, out_w - static_cast<std::uint64_t>(v) * LANES);
  // Padded row hp of the channel whose plane starts at `in`, as the two
  // vectors of pairs of output columns [v LANES, (v + 1) LANES).
  const auto row_pairs = [&](std::uint64_t in, std::uint64_t hp, int v) __attribute__((always_inline)) {
    if (hp < top || hp - top >= in_h) return RowPairs{{zero_words, zero_words}};
    const std::int64_t at =
        static_cast<std::int64_t>(in + (hp - top) * width) - left + v * static_cast<std::int64_t>(LANES);
    Codes c = at >= 0 && at <= size - WIDTH ? load<Codes>(planes + at) : load_clipped<Codes>(planes, size, at);
    c = (c & inside[v]) | (zero & ~inside[v]);
    return RowPairs{{widen<T>(column_pairs<0>(c, std::make_index_sequence<2 * LANES>())),
                     widen<T>(column_pairs<1>(c, std::make_index_sequence<2 * LANES>()))}};
  };
  for (std::uint64_t row = first; row < last;) {
    const std::uint64_t n = row / j.out_h, oh0 = row % j.out_h;
    // The rest of the image's rows in the item.
    const std::uint64_t held = std::min(last - row, j.out_h - oh0);
    for (std::uint64_t oc = c_lo; oc < c_lo + channels; ++oc) {
      const std::uint64_t in = (n * j.channels + oc) * plane;
      const PlaneChannel<T> ch(j, n, oc, oh0, held);
      // A vector's columns of every row at a time: the rows of pairs of
      // both would not stay in registers.
      for (int v = 0; v < V; ++v) {
        T* out = ch.out + v * LANES;
        const std::uint64_t count = counts[v];
        // The output row over input rows x, y and z.
        const auto output_row = [&](const RowPairs& x, const RowPairs& y, const RowPairs& z)
            __attribute__((always_inline)) {
          ch.template output_row<LEFT>(x, y, z, zero_point, out, count);
          out += out_w;
        };
        // The kernel's three rows of pairs in registers, each input row
        // made once; three output rows a turn, so that no row's pairs are
        // copied.
        RowPairs a = row_pairs(in, oh0, v), b = row_pairs(in, oh0 + 1, v), c;
        std::uint64_t r = 0;
        for (; r + 3 <= held; r += 3) {
          c = row_pairs(in, oh0 + r + 2, v);
          output_row(a, b, c);
          a = row_pairs(in, oh0 + r + 3, v);
          output_row(b, c, a);
          b = row_pairs(in, oh0 + r + 4, v);
          output_row(c, a, b);
        }
        if (r < held) {
          c = row_pairs(in, oh0 + r + 2, v);
          output_row(a, b, c);
        }
        if (r + 1 < held) {
          a = row_pairs(in, oh0 + r + 3, v);
          output_row(b, c, a);
        }
      }
    }
    row += held;
  }
}

// ---- Channel planes at a stride of 2: an output row of a channel as the
// lanes, read straight from its plane.
//
// Where the input and the result both lie as channel planes and a 3x3 or
// 3x4 kernel steps 2 both ways, pair k of output ow holds columns 2 ow + 2k
// and 2 ow + 2k + 1 of its input row, side by side in the plane: a vector
// of sums takes LANES outputs of a row, its pairs of a kernel row two loads
// of the plane widened, and each code is in one pair. Nothing is laid out
// between: an input row is read for each output row that reads it, its
// codes widened as they are loaded, once and a half a code.

// Item `item` of the parallel loop, as depthwise_item splits them.
template <bool LEFT, typename T>
[[gnu::noinline]] void plane_rows_item(const DepthwiseJob<T>& j, std::uint64_t item) {
  typedef T Codes __attribute__((vector_size(2 * LANES)));
  constexpr auto WIDTH = static_cast<std::int64_t>(2 * LANES);
  const std::uint64_t chunk = item / j.groups, c_lo = item % j.groups * j.group_channels;
  const std::uint64_t first = chunk * j.chunk_rows, last = std::min(first + j.chunk_rows, j.batch * j.out_h);
  const std::uint64_t channels = std::min(j.group_channels, j.out_channels - c_lo);
  const auto left = static_cast<std::int64_t>(j.left), in_w = static_cast<std::int64_t>(j.in_w);
  const Codes zero = Codes{} + j.zero_code;
  const Words zero_words = widen<T>(zero);
  const std::uint64_t plane = j.in_h * j.in_w;
  const auto size = static_cast<std::int64_t>(j.batch * j.channels * plane);
  const Sums zero_point = Sums{} + j.output_zero_point;
  // Read once: the stores may alias whatever lies in memory, so each row
  // would read them again.
  const T* const planes = j.planes;
  const std::uint64_t top = j.top, in_h = j.in_h, out_w = j.out_w;
  const std::uint64_t vectors = (out_w + LANES - 1) / LANES;
  // Padded row hp of the channel whose plane starts at `in`, as the two
  // vectors of pairs of output columns [v LANES, (v + 1) LANES), from input
  // column `col` on. Its loads stay in the row (IN_ROW), or may meet the
  // planes' ends, which read as zeros; where a tap of an output kept reads
  // outside the input (EDGE), those columns take the zero point's code. The
  // other lanes and taps of zero weight take what they meet.
  enum Reach { IN_ROW, IN_PLANES, EDGE };
  const auto row_pairs = [&]<Reach REACH>(std::uint64_t in, std::uint64_t hp, std::int64_t col, const Codes* inside)
      __attribute__((always_inline)) {
    if (hp < top || hp - top >= in_h) return RowPairs{{zero_words, zero_words}};
    const std::int64_t at = static_cast<std::int64_t>(in + (hp - top) * j.in_w) + col;
    RowPairs r;
#pragma GCC unroll 2
    for (int k = 0; k < 2; ++k) {
      const std::int64_t from = at + 2 * k;
      Codes c;
      if (REACH == IN_ROW)
        c = load<Codes>(planes + from);
      else
        c = from >= 0 && from <= size - WIDTH ? load<Codes>(planes + from) : load_clipped<Codes>(planes, size, from);
      if (REACH == EDGE) c = (c & inside[k]) | (zero & ~inside[k]);
      r.p[k] = widen<T>(c);
    }
    return r;
  };
  // Which of the WIDTH codes from input column `col` on are the input's.
  typedef std::int8_t Signed __attribute__((vector_size(2 * LANES)));
  Signed iota;
  for (std::int64_t i = 0; i < WIDTH; ++i) iota[i] = static_cast<std::int8_t>(i);
  const auto columns_inside = [&](std::int64_t col) {
    const auto lo = static_cast<std::int8_t>(std::clamp<std::int64_t>(-col, 0, WIDTH));
    const auto hi = static_cast<std::int8_t>(std::clamp<std::int64_t>(in_w - col, 0, WIDTH));
    return (Codes)((iota >= Signed{} + lo) & (iota < Signed{} + hi));
  };
  for (std::uint64_t row = first; row < last;) {
    const std::uint64_t n = row / j.out_h, oh0 = row % j.out_h;
    // The rest of the image's rows in the item.
    const std::uint64_t held = std::min(last - row, j.out_h - oh0);
    for (std::uint64_t oc = c_lo; oc < c_lo + channels; ++oc) {
      const std::uint64_t in = (n * j.channels + oc) * plane;
      const PlaneChannel<T> ch(j, n, oc, oh0, held);
      // A vector's columns of every row at a time: each row's pairs are
      // loaded once for the two output rows that read it.
      for (std::uint64_t v = 0; v < vectors; ++v) {
        const std::int64_t col = static_cast<std::int64_t>(2 * v * LANES) - left;
        const std::uint64_t count = std::min<std::uint64_t>(LANES, out_w - v * LANES);
        const auto rows = [&]<Reach REACH>() __attribute__((always_inline)) {
          Codes inside[2];
          if (REACH == EDGE)
            for (int k = 0; k < 2; ++k) inside[k] = columns_inside(col + 2 * k);
          T* out = ch.out + v * LANES;
          std::uint64_t hp = 2 * oh0;
          const auto output_row = [&](const RowPairs& x, const RowPairs& y, const RowPairs& z, T* at)
              __attribute__((always_inline)) {
            ch.template output_row<LEFT>(x, y, z, zero_point, at, count);
          };
          // Two output rows a turn, the second's first row the first's last.
          RowPairs a = row_pairs.template operator()<REACH>(in, hp, col, inside);
          std::uint64_t r = 0;
          for (; r + 2 <= held; r += 2, hp += 4, out += 2 * out_w) {
            const RowPairs b = row_pairs.template operator()<REACH>(in, hp + 1, col, inside);
            const RowPairs c = row_pairs.template operator()<REACH>(in, hp + 2, col, inside);
            const RowPairs d = row_pairs.template operator()<REACH>(in, hp + 3, col, inside);
            const RowPairs e = row_pairs.template operator()<REACH>(in, hp + 4, col, inside);
            output_row(a, b, c, out);
            output_row(c, d, e, out + out_w);
            a = e;
          }
          if (r < held)
            output_row(a, row_pairs.template operator()<REACH>(in, hp + 1, col, inside),
                       row_pairs.template operator()<REACH>(in, hp + 2, col, inside), out);
        };
        const auto last_tap = col + static_cast<std::int64_t>(2 * (count - 1) + j.kw);
        if (col >= 0 && col + 2 + WIDTH <= in_w)
          rows.template operator()<IN_ROW>();
        else if (col >= 0 && last_tap <= in_w)
          rows.template operator()<IN_PLANES>();
        else
          rows.template operator()<EDGE>();
      }
    }
    row += held;
  }
}

template <typename T>
void depthwise_items(const DepthwiseJob<T>& j, std::uint64_t first, std::uint64_t last) {
  // A row of a few pairs fills little of a tile: paired two rows a tile,
  // where adjacent kernel rows read adjacent rows, else through the slab's
  // blocks, which measured faster than half tiles (576 channels at 14 x 14
  // on AVX-512).
  const bool from_planes = j.planes != nullptr && j.pair_columns == 2 && j.dw == 1;
  const bool two_rows = from_planes && 2 * j.positions <= LANES && j.dh == 1 && j.ring != 0;
  const bool plane_pairs = from_planes && 2 * j.positions > LANES;
  if (j.column.band_rows != 0) {
    const bool unrolled = j.kh == 3 && j.pairs == 2;
    for (std::uint64_t item = first; item < last; ++item) {
      if (j.left_shift)
        unrolled ? column_item<true, true>(j, item) : column_item<true, false>(j, item);
      else
        unrolled ? column_item<false, true>(j, item) : column_item<false, false>(j, item);
    }
    return;
  }
  if (j.plane_rows) {
    for (std::uint64_t item = first; item < last; ++item)
      j.left_shift ? plane_rows_item<true>(j, item) : plane_rows_item<false>(j, item);
    return;
  }
  // An output row of a channel as one or two vectors of sums, where it
  // fills more than half of them (16 lanes each; taps and outputs one
  // column apart): on AVX2, rows of 7 columns measured slower than through
  // rows of pixels (0.62 of the NHWC rate against 0.66).
  if constexpr (LANES == 16) {
    if (j.planes != nullptr && j.out_planes != nullptr && j.multiplier == 1 && j.position_step == 1 &&
        j.pair_columns == 1 && j.dw == 1 && j.sh == 1 && j.dh == 1 && j.kh == 3 && j.pairs == 2 &&
        j.out_w <= 2 * LANES && 2 * j.out_w > LANES) {
      const bool two = j.out_w > LANES;
      for (std::uint64_t item = first; item < last; ++item) {
        if (two)
          j.left_shift ? small_plane_item<true, 2>(j, item) : small_plane_item<false, 2>(j, item);
        else
          j.left_shift ? small_plane_item<true, 1>(j, item) : small_plane_item<false, 1>(j, item);
      }
      return;
    }
  }
  for (std::uint64_t item = first; item < last; ++item) {
    if (two_rows)
      j.left_shift ? depthwise_item<true, true, true>(j, item) : depthwise_item<false, true, true>(j, item);
    else if (plane_pairs)
      j.left_shift ? depthwise_item<true, true, false>(j, item) : depthwise_item<false, true, false>(j, item);
    else
      j.left_shift ? depthwise_item<true, false, false>(j, item) : depthwise_item<false, false, false>(j, item);
  }
}
