#include "nd/transpose.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halcyte::nd::detail {

namespace {

// Tile edge in elements: a tile's two staging buffers stay within L1 (at
// most 16 KiB each) and their rows are whole cache lines.
template <std::size_t W>
constexpr std::int64_t TILE_EDGE = W == 1   ? 64
                                   : W == 2 ? 64
                                   : W == 4 ? 32
                                            : 16;

#if defined(__SSE2__)

// Square blocks of one 16-byte register per row.
template <std::size_t W>
constexpr std::int64_t BLOCK = static_cast<std::int64_t>(16 / W);

// The register transpose below leaves column c in register bit_reversed(c).
template <std::size_t W>
constexpr std::array<int, BLOCK<W>> bit_reversed = [] {
  std::array<int, BLOCK<W>> out{};
  int bits = 0;
  while ((1 << bits) < BLOCK<W>) ++bits;
  for (int c = 0; c < BLOCK<W>; ++c) {
    int r = 0;
    for (int b = 0; b < bits; ++b)
      if (c & (1 << b)) r |= 1 << (bits - 1 - b);
    out[static_cast<std::size_t>(c)] = r;
  }
  return out;
}();

template <std::size_t G>
inline __m128i unpack_lo(__m128i a, __m128i b) {
  if constexpr (G == 1) return _mm_unpacklo_epi8(a, b);
  if constexpr (G == 2) return _mm_unpacklo_epi16(a, b);
  if constexpr (G == 4) return _mm_unpacklo_epi32(a, b);
  if constexpr (G == 8) return _mm_unpacklo_epi64(a, b);
}
template <std::size_t G>
inline __m128i unpack_hi(__m128i a, __m128i b) {
  if constexpr (G == 1) return _mm_unpackhi_epi8(a, b);
  if constexpr (G == 2) return _mm_unpackhi_epi16(a, b);
  if constexpr (G == 4) return _mm_unpackhi_epi32(a, b);
  if constexpr (G == 8) return _mm_unpackhi_epi64(a, b);
}

// One interleaving round at granularity G: rows 2k and 2k + 1 interleave
// into rows k (low halves) and k + B/2 (high halves).
template <std::size_t G, std::size_t B>
inline void interleave(__m128i (&r)[B]) {
  __m128i t[B];
#pragma GCC unroll 16
  for (std::size_t k = 0; k < B / 2; ++k) {
    t[k] = unpack_lo<G>(r[2 * k], r[2 * k + 1]);
    t[k + B / 2] = unpack_hi<G>(r[2 * k], r[2 * k + 1]);
  }
#pragma GCC unroll 16
  for (std::size_t k = 0; k < B; ++k) r[k] = t[k];
}

// A B x B block: element (i, j) from rows[j][i] to d[i * ds + j].
template <std::size_t W, typename C>
inline void transpose_block(const C* const* rows, std::int64_t i, C* d, std::int64_t ds) {
  constexpr auto B = static_cast<std::size_t>(BLOCK<W>);
  __m128i r[B];
#pragma GCC unroll 16
  for (std::size_t k = 0; k < B; ++k) r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
  if constexpr (W <= 1) interleave<1, B>(r);
  if constexpr (W <= 2) interleave<2, B>(r);
  if constexpr (W <= 4) interleave<4, B>(r);
  interleave<8, B>(r);
#pragma GCC unroll 16
  for (std::size_t c = 0; c < B; ++c)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + static_cast<std::int64_t>(c) * ds), r[bit_reversed<W>[c]]);
}

// A whole tile row to the destination; written around the cache when
// aligned, since a large copy's destination would only evict the source.
template <std::int64_t BYTES, typename C>
inline void store_row(C* d, const C* s) {
  if (reinterpret_cast<std::uintptr_t>(d) % 16 == 0) {
#pragma GCC unroll 8
    for (std::int64_t k = 0; k < BYTES / 16; ++k)
      _mm_stream_si128(reinterpret_cast<__m128i*>(d) + k, _mm_load_si128(reinterpret_cast<const __m128i*>(s) + k));
  } else {
    std::memcpy(d, s, BYTES);
  }
}

inline void store_fence() { _mm_sfence(); }

#else

template <std::size_t W>
constexpr std::int64_t BLOCK = 8;

template <std::int64_t BYTES, typename C>
inline void store_row(C* d, const C* s) {
  std::memcpy(d, s, BYTES);
}

inline void store_fence() {}

template <std::size_t W, typename C>
inline void transpose_block(const C* const* rows, std::int64_t i, C* d, std::int64_t ds) {
  for (std::int64_t j = 0; j < BLOCK<W>; ++j)
    for (std::int64_t k = 0; k < BLOCK<W>; ++k) d[k * ds + j] = rows[j][i + k];
}

#endif

}  // namespace

// Tiles of E x E elements. The source rows of a tile (whole runs along the
// source's dense axis) are transposed block by block into a staging buffer,
// whose rows then go out as whole runs of the destination. Rows of either
// operand with a power-of-two stride map to the same cache sets: touching a
// few bytes of many of them in turn evicts each line before it is used up.
// Blocks of 16 rows (1-byte elements) would do so on the source side too, so
// those rows are first copied whole into a second buffer.
template <std::size_t W>
void transpose_tiles(std::uint64_t na, std::int64_t da, std::span<const RunAxis> run, typename Carrier<W>::type* d,
                     const typename Carrier<W>::type* s) {
  using C = typename Carrier<W>::type;
  constexpr std::int64_t E = TILE_EDGE<W>;
  constexpr std::int64_t B = BLOCK<W>;
  constexpr bool STAGE_SOURCE = B > 8;
  // Tiles go in groups of SUPER_I x SUPER_J, so that the source is read in
  // runs of SUPER_I tile rows and the destination written in runs of SUPER_J.
  constexpr std::int64_t SUPER_I = 16;
  constexpr std::int64_t SUPER_J = 4;
  alignas(64) C in[STAGE_SOURCE ? E * E : 1];
  alignas(64) C out[E * E];
  const C* rows[E];
  const auto a_len = static_cast<std::int64_t>(na);
  std::int64_t b_len = 1;
  for (const RunAxis& r : run) b_len *= static_cast<std::int64_t>(r.len);
  // The source offset of run position j, kept by a mixed-radix counter.
  AxisList<std::uint64_t> index(run.size(), 0);
  std::int64_t offset = 0;
  std::int64_t source_offsets[SUPER_J * E];
  for (std::int64_t js = 0; js < b_len; js += SUPER_J * E) {
    const std::int64_t n_js = std::min(SUPER_J * E, b_len - js);
    for (std::int64_t j = 0; j < n_js; ++j) {
      source_offsets[j] = offset;
      for (std::size_t k = run.size(); k-- > 0;) {
        if (++index.data()[k] < run[k].len) {
          offset += run[k].src;
          break;
        }
        index.data()[k] = 0;
        offset -= static_cast<std::int64_t>(run[k].len - 1) * run[k].src;
      }
    }
    for (std::int64_t is = 0; is < a_len; is += SUPER_I * E) {
      const std::int64_t i_end = std::min(is + SUPER_I * E, a_len);
      for (std::int64_t jt = 0; jt < n_js; jt += E) {
        const std::int64_t nj = std::min(E, n_js - jt);
        const std::int64_t full_j = nj / B * B;
        const std::int64_t* offsets = source_offsets + jt;
        for (std::int64_t i0 = is; i0 < i_end; i0 += E) {
          const std::int64_t ni = std::min(E, i_end - i0);
          const std::int64_t full_i = ni / B * B;
          if constexpr (STAGE_SOURCE) {
            for (std::int64_t j = 0; j < nj; ++j) {
              rows[j] = in + j * E;
              if (ni == E)
                std::memcpy(in + j * E, s + i0 + offsets[j], E * W);
              else
                std::memcpy(in + j * E, s + i0 + offsets[j], static_cast<std::size_t>(ni) * W);
            }
          } else {
            for (std::int64_t j = 0; j < nj; ++j) rows[j] = s + i0 + offsets[j];
          }
          // out[i * E + j] = rows[j][i]
          for (std::int64_t jb = 0; jb < full_j; jb += B) {
            for (std::int64_t ib = 0; ib < full_i; ib += B) transpose_block<W>(rows + jb, ib, out + ib * E + jb, E);
            for (std::int64_t i = full_i; i < ni; ++i)
              for (std::int64_t j = jb; j < jb + B; ++j) out[i * E + j] = rows[j][i];
          }
          for (std::int64_t j = full_j; j < nj; ++j)
            for (std::int64_t i = 0; i < ni; ++i) out[i * E + j] = rows[j][i];
          C* dt = d + i0 * da + js + jt;
          if (nj == E) {
            for (std::int64_t i = 0; i < ni; ++i) store_row<E * W>(dt + i * da, out + i * E);
          } else {
            for (std::int64_t i = 0; i < ni; ++i)
              std::memcpy(dt + i * da, out + i * E, static_cast<std::size_t>(nj) * W);
          }
        }
      }
    }
  }
  store_fence();
}

#define HALCYTE_TRANSPOSE_INSTANCE(W)                                                                                 \
  template void transpose_tiles<W>(std::uint64_t, std::int64_t, std::span<const RunAxis>, typename Carrier<W>::type*, \
                                   const typename Carrier<W>::type*);
HALCYTE_TRANSPOSE_INSTANCE(1)
HALCYTE_TRANSPOSE_INSTANCE(2)
HALCYTE_TRANSPOSE_INSTANCE(4)
HALCYTE_TRANSPOSE_INSTANCE(8)
#undef HALCYTE_TRANSPOSE_INSTANCE

}  // namespace halcyte::nd::detail
