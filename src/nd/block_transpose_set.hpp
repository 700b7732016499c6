// The block transpose (block_transpose.hpp) for one vector width.
//
// No include guard: a source includes this file once per instruction set,
// inside a namespace of its own that defines, under that set's target
// options, VECTOR (the bytes of its vectors), after <immintrin.h>,
// <bit>, <cstring> and <utility>. The source is the same on every set, so
// what runs on one holds on the others.

typedef std::uint8_t Vec __attribute__((vector_size(VECTOR)));
typedef std::uint8_t Lane __attribute__((vector_size(16)));
constexpr std::size_t LANES = VECTOR / 16;

// Byte i of the interleave of a and b by groups of G bytes within each
// 16-byte lane: from the low halves of the lanes (or the high ones with
// `high`), a group of a, then one of b.
constexpr int interleaved_byte(std::size_t i, std::size_t g, bool high) {
  const std::size_t lane = i / 16, k = i % 16;
  const std::size_t from = lane * 16 + (high ? 8 : 0) + k / (2 * g) * g + k % g;
  return static_cast<int>(k / g % 2 == 1 ? from + VECTOR : from);
}

template <std::size_t G, bool HIGH, std::size_t... I>
[[gnu::always_inline]] inline Vec interleave(Vec a, Vec b, std::index_sequence<I...>) {
  return __builtin_shufflevector(a, b, interleaved_byte(I, G, HIGH)...);
}

// One round: rows 2k and 2k + 1 interleaved by groups of G bytes into rows
// k and k + R / 2, each pair's two halves made together, so that no more
// than a pair's rows wait beside what has been made (16 rows of bytes take
// all of SSE2's and AVX2's registers).
template <std::size_t G, std::size_t R, std::size_t... K>
[[gnu::always_inline]] inline void interleave_rows(Vec (&r)[R], std::index_sequence<K...>) {
  Vec t[R];
  ((t[K] = interleave<G, false>(r[2 * K], r[2 * K + 1], std::make_index_sequence<VECTOR>()),
    t[K + R / 2] = interleave<G, true>(r[2 * K], r[2 * K + 1], std::make_index_sequence<VECTOR>())),
   ...);
  ((r[K] = t[K], r[K + R / 2] = t[K + R / 2]), ...);
}

template <std::size_t W, std::size_t... S>
[[gnu::always_inline]] inline void transpose_lanes(Vec (&r)[16 / W], std::index_sequence<S...>) {
  (interleave_rows<(W << S)>(r, std::make_index_sequence<8 / W>()), ...);
}

// Within every 16-byte lane, the R x R block of W-byte elements that rows
// r[0..R) hold (R = 16 / W) transposed, in rounds of groups of W, 2W, ..,
// 8 bytes: row e of the result then lies in r[spread_row<R>(e)].
template <std::size_t W>
[[gnu::always_inline]] inline void transpose_lanes(Vec (&r)[16 / W]) {
  transpose_lanes<W>(r, std::make_index_sequence<std::bit_width(16 / W) - 1>());
}

inline __mmask64 first_bytes(std::size_t bytes) { return bytes >= 64 ? ~__mmask64{0} : (__mmask64{1} << bytes) - 1; }

// The first `bytes` of a vector at p, the others zeros, and the store of a
// vector's or a lane's first `bytes`: by byte masks on the one set whose
// vectors are 64 bytes (AVX-512, with BW), else by copies.
template <std::size_t V = VECTOR>
inline Vec load_part(const std::uint8_t* p, std::size_t bytes) {
  if constexpr (V == 64) {
    return (Vec)_mm512_maskz_loadu_epi8(first_bytes(bytes), p);
  } else {
    Vec v{};
    std::memcpy(&v, p, bytes);
    return v;
  }
}
template <std::size_t V = VECTOR>
inline void store_part(std::uint8_t* p, Vec v, std::size_t bytes) {
  if constexpr (V == 64)
    _mm512_mask_storeu_epi8(p, first_bytes(bytes), (__m512i)v);
  else
    std::memcpy(p, &v, bytes);
}
template <std::size_t V = VECTOR>
inline void store_lane_part(std::uint8_t* p, Lane v, std::size_t bytes) {
  if constexpr (V == 64)
    _mm_mask_storeu_epi8(p, static_cast<__mmask16>(first_bytes(bytes)), (__m128i)v);
  else
    std::memcpy(p, &v, bytes);
}
