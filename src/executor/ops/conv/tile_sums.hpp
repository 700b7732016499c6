#pragma once
// What the register tiles of the 8-bit convolutions share: the 16-bit
// tiles' stores of their sums (narrow_conv_kernels.hpp), how every 8-bit
// kernel deals its output rows to the pool (RowPieces), and
// those of several parts of one input (ConvPart) in one loop. The
// tiles' routine is inlined into every instruction set's kernel, whose
// vectors it is given as a type, so it needs no target options of its own.
// Their results go into pixels, or on into channel planes from the work
// units' caches.
//
// For the fast paths' own files.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/contract_conv.hpp"
#include "executor/ops/conv/conv_layout.hpp"
#include "executor/ops/conv/conv_requant.hpp"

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

  // `unit`: the pieces' bounds are spread over each row at multiples of
  // it (bounds_at, evened); 0 where a row is cut into pieces of `piece`
  // pixels from its start.
  std::uint64_t rows, width, piece, per_row, unit = 0;

  // For `workers` threads: the arena's where a kernel deals them.
  RowPieces(std::uint64_t rows, std::uint64_t width, std::uint64_t tile,
            std::uint64_t workers = static_cast<std::uint64_t>(parallel_workers()))
      : rows(rows), width(width), piece(width), per_row(1) {
    const std::uint64_t wanted = ITEMS_PER_THREAD * workers;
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

  // The same number of pieces a row, their bounds at multiples of `unit`
  // pixels spread evenly over the row: where a result goes into channel
  // planes, pieces that end inside a plane's line have two threads write
  // that line, and move their ends by parts of a vector. The widest piece
  // then has up to `unit` pixels more. Where the units do not split
  // evenly, only `uneven` and with two units a piece at least (25 lines in
  // 16 pieces would give pieces of one line and of two).
  RowPieces bounds_at(std::uint64_t unit_pixels, bool uneven) const {
    if (per_row == 1 || unit_pixels <= 1) return *this;
    const bool even = width % (per_row * unit_pixels) == 0;
    if (!even && (!uneven || width / per_row < 2 * unit_pixels)) return *this;
    RowPieces r = *this;
    r.unit = unit_pixels;
    r.piece = std::min(width, (width + per_row - 1) / per_row + unit_pixels);
    return r;
  }

  // The same rows in pieces that split evenly over `workers` threads where
  // these do not: as many a row as the next count that does, of pixels
  // that differ by one at most. The pool hands its items out one at a
  // time, so a count that does not split leaves one thread a piece more: a
  // product of 512 positions in 15 pieces of 6 tiles on four threads had a
  // thread do 24 tiles where 21.5 are even; in 16 pieces of 5 or 6 tiles,
  // 8-bit MatMul [512, 1024] x [1024, 1024] of 7-bit weights took 1.06 to
  // 1.07 ms against 1.18 to 1.23 on four AVX2 threads. Bounds at whole
  // tiles still left a thread 22 tiles where 21.3 are even; with each
  // piece's last tile short instead, the products of 512 positions ran 1.5
  // to 5 % faster there. Pieces keep LEAST_TILES tiles on average.
  RowPieces evened(std::uint64_t tile, std::uint64_t workers = static_cast<std::uint64_t>(parallel_workers())) const {
    if (per_row == 1 || workers <= 1 || tile == 0 || (rows * per_row) % workers == 0) return *this;
    std::uint64_t cuts = per_row + 1;
    while ((rows * cuts) % workers != 0) ++cuts;
    if ((width + tile - 1) / tile < cuts * LEAST_TILES) return *this;
    RowPieces r = *this;
    r.per_row = cuts;
    r.unit = 1;
    r.piece = (width + cuts - 1) / cuts;
    return r;
  }

  struct Item {
    std::uint64_t row, first, last;  // pixels [first, last) of the row
  };
  Item at(std::uint64_t item) const {
    const std::uint64_t k = item % per_row;
    if (unit != 0) {
      const auto bound = [&](std::uint64_t i) { return i == per_row ? width : i * width / per_row / unit * unit; };
      return {item / per_row, bound(k), bound(k + 1)};
    }
    const std::uint64_t first = k * piece;
    return {item / per_row, first, std::min(first + piece, width)};
  }
};

// The least pixels of a work unit whose result goes into channel planes
// from its caches: of 1024 and 2048 channels at 14 x 14 (units of 24 and
// 14 pixels), the NCHW rows measured 0.47 to 0.51 and 0.45 to 0.46 of the
// NHWC ones so, and 0.75 to 0.77 and 0.93 to 0.94 moved afterwards; of 64
// at 56 x 56 (units of 56), 0.88 to 0.92 so and 0.63 to 0.73 afterwards.
constexpr std::uint64_t FUSED_PIXELS = 32;

// Pieces whose result goes on into channel planes of `plane` elements of
// `element` bytes from the units' caches, each output pixel `products`
// products: bounded at the planes' lines where every plane starts a line.
// Lines that do not split evenly leave one thread a line or so more, which
// only outputs of few products win back on the moves: of 1x1 convolutions
// at 56 x 56 on four AVX-512 threads (49 lines in 16 pieces), the NCHW row
// measured 0.75 to 0.77 of the NHWC one so and 0.74 to 0.75 as dealt from
// 64 channels to 256, yet 0.92 to 0.97 against 0.96 to 0.98 from 256 to
// 128.
inline RowPieces lined_pieces(const RowPieces& pieces, std::uint64_t plane, std::uint64_t element,
                              std::uint64_t products) {
  constexpr std::uint64_t LINE = 64, FEW_PRODUCTS = 64;
  const std::uint64_t line = LINE / element;
  return plane % line == 0 ? pieces.bounds_at(line, products <= FEW_PRODUCTS) : pieces;
}

// The most bytes of its result a work unit stages on their way into
// channel planes, where that is more than one piece's.
constexpr std::uint64_t PLANES_STAGE_BYTES = std::uint64_t{64} << 10;

// The consecutive pieces a work unit stages before it moves them into the
// planes at once: as many as PLANES_STAGE_BYTES hold, where that deals the
// threads no more pieces than one a unit would and leaves each thread two
// units at least. Of 64 channels at 224 x 224 on four AVX-512 threads, the
// NCHW row measured 0.69 to 0.71 of the NHWC one a piece at a time, and
// 0.73 to 0.75 four at a time.
inline std::uint64_t staged_pieces(const RowPieces& pieces, std::uint64_t channels, std::uint64_t element) {
  const std::uint64_t items = pieces.items(), workers = static_cast<std::uint64_t>(std::max(1, parallel_workers()));
  const auto ceil = [](std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; };
  const std::uint64_t fit = PLANES_STAGE_BYTES / std::max<std::uint64_t>(1, pieces.piece * channels * element);
  for (std::uint64_t group = std::min(fit, items / (2 * workers)); group > 1; --group)
    if (ceil(ceil(items, group), workers) * group <= ceil(items, workers)) return group;
  return 1;
}

// The first output pixel of piece `item` of rows `width` pixels wide.
inline std::uint64_t piece_pixel(const RowPieces& pieces, std::uint64_t item, std::uint64_t width) {
  const RowPieces::Item p = pieces.at(item);
  return p.row * width + p.first;
}

// Every piece's sums (sums_of(piece, sums) writes the sums [count,
// channels] of one) requantized into `out` [pixels, channels] (rows
// `width` pixels wide) or, with `planes`, staged a few pieces at a time
// (staged_pieces) on into those planes [N, channels, plane].
template <typename T, typename Sums>
void requantize_pieces(const RowPieces& pieces, std::uint64_t width, std::uint64_t channels,
                       const ChannelFactors& factors, T* out, T* planes, std::uint64_t plane, const Sums& sums_of) {
  const KernelIsa isa = kernel_isa();
  const std::uint64_t group = planes != nullptr ? staged_pieces(pieces, channels, sizeof(T)) : 1;
  try_parallel_for_chunks(pieces.items(), group, [&](std::uint64_t first, std::uint64_t last) {
    // Every sum is written before it is read.
    const auto sums = std::make_unique_for_overwrite<std::int32_t[]>(pieces.piece * channels);
    const std::unique_ptr<T[]> staged(planes != nullptr ? new T[group * pieces.piece * channels] : nullptr);
    const std::uint64_t start = piece_pixel(pieces, first, width);
    std::uint64_t end = start;
    for (std::uint64_t item = first; item < last; ++item) {
      const RowPieces::Item p = pieces.at(item);
      const std::uint64_t pixel = p.row * width + p.first, count = p.last - p.first;
      sums_of(p, sums.get());
      requantize_channels(sums.get(), staged ? staged.get() + (pixel - start) * channels : out + pixel * channels,
                          channels, 0, count, factors, isa);
      end = pixel + count;
    }
    if (staged) pixel_range_into_planes(staged.get(), planes, plane, channels, start, end - start);
  });
}

// The items of several parts' rows: each part's RowPieces in turn.
class PartPieces {
 public:
  void add(const ConvPart& part, std::uint64_t tile) {
    starts_.push_back(items_);
    pieces_.emplace_back(part.shape.batch * part.shape.out_h, part.shape.out_w, tile);
    items_ += pieces_.back().items();
    widest_ = std::max(widest_, pieces_.back().piece);
  }
  std::uint64_t items() const { return items_; }
  // The pixels of the widest piece.
  std::uint64_t widest() const { return widest_; }

  struct Item {
    std::uint64_t part;
    RowPieces::Item at;
  };
  Item at(std::uint64_t item) const {
    const auto part =
        static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), item) - starts_.begin() - 1);
    return {part, pieces_[part].at(item - starts_[part])};
  }

 private:
  std::vector<RowPieces> pieces_;
  std::vector<std::uint64_t> starts_;
  std::uint64_t items_ = 0, widest_ = 0;
};

// piece(part, item, sums) for every item of `pieces` in one loop of the
// pool; `sums` has room for the sums [widest, channels] of a piece, or is
// null where `channels` is 0.
template <typename Piece>
void for_each_part_piece(const PartPieces& pieces, std::uint64_t channels, const Piece& piece) {
  try_parallel_for_chunks(pieces.items(), 1, [&](std::uint64_t first, std::uint64_t last) {
    // Every sum is written before it is read.
    std::unique_ptr<std::int32_t[]> sums;
    if (channels != 0) sums = std::make_unique_for_overwrite<std::int32_t[]>(pieces.widest() * channels);
    for (std::uint64_t item = first; item < last; ++item) {
      const PartPieces::Item i = pieces.at(item);
      piece(i.part, i.at, sums.get());
    }
  });
}

// The sums [last - first, channels] of pixels [first, last) of a part's
// output row `row`, requantized where the part's pixels lie in `out`.
template <typename T>
void requantize_part_row(const std::int32_t* sums, T* out, const ConvPart& part, std::uint64_t row, std::uint64_t first,
                         std::uint64_t last, std::uint64_t channels, const ChannelFactors& factors, KernelIsa isa) {
  if (part.column == 1) {
    requantize_channels(sums, out + part.pixel(row, first) * channels, channels, 0, last - first, factors, isa);
    return;
  }
  for (std::uint64_t x = first; x < last; ++x)
    requantize_channels(sums + (x - first) * channels, out + part.pixel(row, x) * channels, channels, 0, 1, factors,
                        isa);
}

}  // namespace conv_fast_detail
}  // namespace halcyte
