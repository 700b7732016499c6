#pragma once
// Moves between a plain tensor and a lowered layout whose axes split the
// plain axes into pieces (plain index = the pieces' digits, outer first).
// The cells are cut into boxes that either side holds whole, and each box
// moves as one strided block copy (nd's copy picks row copies or tiled
// transposes), so no index arithmetic runs per element. Internal to the
// tensor lowering files.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halcyte::lowering {

// One lowered axis: `size` digits of the plain index, `stored` cells
// (>= size; the rest is padding), `stride` in lowered elements.
struct Piece {
  std::uint64_t size = 0;
  std::uint64_t stored = 0;
  std::int64_t stride = 0;
};

// One plain axis: `size` elements at `stride` (plain elements), spread over
// `pieces` (outer first). `size` must not exceed the product of the piece
// sizes.
struct SplitAxis {
  std::uint64_t size = 0;
  std::int64_t stride = 0;
  std::vector<Piece> pieces;
};

// Every lowered cell the axes reach: the plain element it holds, or the low
// `width` bytes of `fill` where it holds none. The padding that ends each
// lowered row is written with the row. The caller checks that both
// sides lie within their buffers.
void lower_split(std::size_t width, const std::byte* plain, std::byte* lowered, const std::vector<SplitAxis>& axes,
                 std::uint64_t fill);
// Every plain element the axes reach, read from its lowered cell.
void unlower_split(std::size_t width, const std::byte* lowered, std::byte* plain, const std::vector<SplitAxis>& axes);

}  // namespace halcyte::lowering
