// The pool's items of the 8-bit kernels (tile_sums.hpp): pieces of whole
// tiles that cover every row once, and pieces evened over the threads, as
// even as the pixels allow.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "executor/ops/conv/tile_sums.hpp"

namespace halcyte {
namespace {

using conv_fast_detail::RowPieces;

TEST(RowPiecesTest, EvenedPiecesSplitOverTheThreadsAndCoverEachRowOnce) {
  struct Case {
    const char* name;
    std::uint64_t rows, width, tile, workers;
    std::uint64_t per_row;  // after evened(); the cut's own where it stays
    bool evened;
  };
  const Case cases[] = {
      {"a product of 512 positions, four threads: 15 pieces of 6 tiles", 1, 512, 6, 4, 16, true},
      {"the same, tiles of 12 pixels: too few tiles for 16 pieces", 1, 512, 12, 4, 11, false},
      {"28 x 28 positions in one row", 1, 784, 6, 4, 16, true},
      {"56 x 56 positions: 16 pieces already", 1, 3136, 6, 4, 16, false},
      {"three rows of 600: 18 pieces, evened to 24", 3, 600, 6, 4, 8, true},
      {"one thread", 1, 512, 6, 1, 4, false},
      {"whole rows for every thread", 20, 512, 6, 4, 1, false},
      {"three threads", 1, 1000, 6, 3, 12, false},
      {"65 tiles in 13 pieces, evened to 16 of about 4", 1, 390, 6, 4, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RowPieces cut(c.rows, c.width, c.tile, c.workers);
    const RowPieces r = cut.evened(c.tile, c.workers);
    EXPECT_EQ(r.per_row, c.per_row);
    EXPECT_EQ(r.per_row != cut.per_row, c.evened);
    if (c.evened) {
      EXPECT_EQ(r.items() % c.workers, 0u);
    }
    for (std::uint64_t row = 0; row < c.rows; ++row) {
      std::uint64_t next = 0;
      for (std::uint64_t k = 0; k < r.per_row; ++k) {
        const RowPieces::Item p = r.at(row * r.per_row + k);
        EXPECT_EQ(p.row, row);
        EXPECT_EQ(p.first, next);
        EXPECT_GT(p.last, p.first);
        EXPECT_LE(p.last - p.first, r.piece);
        if (c.evened) {
          // 512 positions in 16 pieces are 32 each, though no 32 is whole
          // tiles of 6: at tiles a thread would do 22 where 21.3 are even.
          EXPECT_GE(p.last - p.first, c.width / r.per_row);
          EXPECT_LE(p.last - p.first, (c.width + r.per_row - 1) / r.per_row);
          EXPECT_GE(p.last - p.first, (RowPieces::LEAST_TILES - 1) * c.tile);
        } else if (p.last != c.width) {
          EXPECT_EQ(p.last % c.tile, 0u);
        }
        next = p.last;
      }
      EXPECT_EQ(next, c.width);
    }
  }
}

}  // namespace
}  // namespace halcyte
