#pragma once
// What the register tiles of the 8-bit convolutions share: the AVX2 pair
// tile of dot_conv.cpp and the 16-bit tiles of narrow_conv_kernels.hpp, and
// how every 8-bit kernel deals its output rows to the pool (RowPieces). The
// tiles' routine is inlined into every instruction set's kernel, whose
// vectors it is given as a type, so it needs no target options of its own.
//
// For the fast paths' own files.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "executor/ops/common/parallel_loop.hpp"

namespace halcyte {
namespace conv_fast_detail {

// The sums of a tile of PB pixels into a row's sums [OW, O] from `out` on,
// a pixel every `channels`: each pixel's `Sums` (its vectors of 32-bit
// lanes, one an output channel) less the lanes past the first `kept`, the
// last block's lanes past the output channels.
template <int PB, typename Sums>
[[gnu::always_inline]] inline void store_kept_lanes(const Sums (&acc)[PB], std::int32_t* out, std::uint64_t channels,
                                                    std::uint64_t kept) {
  constexpr std::size_t BYTES = sizeof(Sums);
  for (int p = 0; p < PB; ++p, out += channels) {
    std::int32_t lanes[BYTES / sizeof(std::int32_t)];
    std::memcpy(lanes, &acc[p], sizeof lanes);
    std::memcpy(out, lanes, kept * sizeof(std::int32_t));
  }
}

// The items of the pool: whole output rows where there are enough of them
// for every thread, else each row cut into pieces of whole tiles, so that a
// few long rows (a matrix product seen as a 1x1 convolution is one row of
// all its positions) still keep every thread busy. Each output pixel's sum
// is its own, so the cuts change no result.
struct RowPieces {
  // Items per thread that even out the threads' shares, and the least
  // piece, in tiles, that still reuses a block's kernels over its pixels.
  static constexpr std::uint64_t ITEMS_PER_THREAD = 4, LEAST_TILES = 4;

  std::uint64_t rows, width, piece, per_row;

  RowPieces(std::uint64_t rows, std::uint64_t width, std::uint64_t tile)
      : rows(rows), width(width), piece(width), per_row(1) {
    const std::uint64_t wanted = ITEMS_PER_THREAD * static_cast<std::uint64_t>(parallel_workers());
    if (rows == 0 || width == 0 || rows >= wanted) return;
    const std::uint64_t cuts = (wanted + rows - 1) / rows;
    const std::uint64_t tiles = (width + tile - 1) / tile;
    piece = std::max<std::uint64_t>((tiles + cuts - 1) / cuts, LEAST_TILES) * tile;
    if (piece >= width) {
      piece = width;
      return;
    }
    per_row = (width + piece - 1) / piece;
  }

  std::uint64_t items() const { return rows * per_row; }

  struct Item {
    std::uint64_t row, first, last;  // pixels [first, last) of the row
  };
  Item at(std::uint64_t item) const {
    const std::uint64_t first = item % per_row * piece;
    return {item / per_row, first, std::min(first + piece, width)};
  }
};

}  // namespace conv_fast_detail
}  // namespace halcyte
