/*
 * Moves activation elements between a plain strided N, C, H, W layout and a layout cut into height
 * and channel partitions. Both public moves run the same way: a refusal function tests the
 * geometry and panics through check, the plain side's reach is held against its span, and by_width
 * then picks the template for the element size. Lowering walks the destination with one forward
 * cursor that also zeroes padding. Unlowering walks the stored partitions, skips those without
 * plain elements, and relies on an earlier zero fill for positions it does not write.
 */
#include "npu_ir_common/activation_blocks.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "nd/kernels.hpp"
#include "nd/padded_copy.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {
namespace {

// Positions of the axes in PlainActivation::sizes and strides.
enum : std::size_t { N = 0, C = 1, H = 2, W = 3 };

// Multiplies from left to right and stops at the first overflow, so the order matters around
// zeros: {0, 2^40, 2^40} gives 0, while {2^40, 2^40, 0} gives nullopt.
std::optional<std::uint64_t> product(std::initializer_list<std::uint64_t> values) {
  std::uint64_t p = 1;
  for (std::uint64_t v : values)
    if (__builtin_mul_overflow(p, v, &p)) return std::nullopt;
  return p;
}

// Moves a block of `rows` x `count` elements, `planes` times, between two
// strided layouts (element strides per plane, per row and per element) in
// one strided copy: whole rows by memcpy, transposed blocks by tiles, the
// tiles of one plane read while those of the one before are written.
template <std::size_t Width>
void copy_block(std::byte* dst, std::uint64_t dst_plane, std::uint64_t dst_row, std::uint64_t dst_step,
                const std::byte* src, std::uint64_t src_plane, std::uint64_t src_row, std::uint64_t src_step,
                std::uint64_t planes, std::uint64_t rows, std::uint64_t count) {
  auto s = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  nd::detail::copy_elements(Width, dst, {s(dst_plane), s(dst_row), s(dst_step)}, src,
                            {s(src_plane), s(src_row), s(src_step)}, {planes, rows, count});
}

template <std::size_t Width>
void lower_blocks(const std::byte* src, const PlainActivation& plain, std::byte* dst, std::uint64_t dst_cells,
                  const ActivationBlocks& b) {
  const auto [n, c, h, w] = plain.sizes;
  const auto [sn, sc, sh, sw] = plain.strides;
  // Plain columns past row_width have no cell in the lowered row and are not copied.
  const std::uint64_t wlen = std::min(w, b.row_width);
  std::byte* p = dst;
  // Padding is skipped by the cursor and zeroed on the way, so every cell is
  // written once.
  auto skip = [&p](std::uint64_t cells) {
    // An empty destination may have a null data pointer, which memset must not get even for zero
    // bytes.
    if (cells == 0) return;
    std::memset(p, 0, cells * Width);
    p += cells * Width;
  };
  const std::uint64_t zero = 0;
  // With an extent of 0 no plain element has a cell; the last skip then zeroes the whole buffer.
  if (b.batch_cells().value_or(0) != 0) {
    const std::uint64_t row_cells = b.depth * b.row_width;
    const std::uint64_t part_cells = b.rows * row_cells;
    const auto cells = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::byte* batch = src + (plain.offset + i * sn) * Width;
      std::uint64_t hp = 0;
      // Steps through partitions until either the plain rows or the stored partitions run out.
      // With h = 5, rows = 2 and heights = 4, h0 is 0, 2, 4 and hlen is 2, 2, 1; hp ends at 3,
      // which leaves one partition to zero below.
      for (std::uint64_t h0 = 0; h0 < h && hp < b.heights; h0 += b.rows, ++hp) {
        const std::uint64_t hlen = std::min(b.rows, h - h0);
        std::uint64_t cp = 0;
        for (std::uint64_t c0 = 0; c0 < c && cp < b.channels; c0 += b.depth, ++cp) {
          const std::uint64_t clen = std::min(b.depth, c - c0);
          // All rows of the partition in one copy, each with its zeroed
          // tail, then the channels past the plain ones.
          nd::detail::copy_elements_padded(Width, p, {cells(row_cells), cells(b.row_width), 1},
                                           batch + (h0 * sh + c0 * sc) * Width, {cells(sh), cells(sc), cells(sw)},
                                           {hlen, clen, wlen}, 2, b.row_width - wlen, &zero);
          // Fills the unused channels of the hlen copied rows only; the skip below zeroes the
          // missing rows. With depth 8, clen 3 and row_width 32, each row gets 160 zero cells
          // starting at its cell 96.
          if (b.depth > clen)
            nd::detail::fill_elements(Width, p + clen * b.row_width * Width, {cells(row_cells), 1},
                                      {hlen, (b.depth - clen) * b.row_width}, &zero);
          p += hlen * row_cells * Width;
          skip((b.rows - hlen) * row_cells);
        }
        skip((b.channels - cp) * part_cells);
      }
      skip((b.heights - hp) * b.channels * part_cells);
    }
  }
  // Covers stored batches past n and surplus cells of the buffer. The subtraction cannot wrap,
  // because lower_refusal has shown that n batches fit in dst_cells.
  skip(dst_cells - static_cast<std::uint64_t>(p - dst) / Width);
}

template <std::size_t Width>
void unlower_blocks(const std::byte* src, const ActivationBlocks& b, std::byte* dst, const PlainActivation& plain) {
  const auto [n, c, h, w] = plain.sizes;
  const auto [sn, sc, sh, sw] = plain.strides;
  // Plain batches past the stored ones are not written here; they keep the zeros set by the
  // caller.
  const std::uint64_t batches = std::min(n, b.batches);
  const std::uint64_t row_cells = b.depth * b.row_width;
  const std::uint64_t batch_cells = b.batch_cells().value_or(0);
  if (batch_cells == 0) return;
  for (std::uint64_t i = 0; i < batches; ++i) {
    const std::byte* part = src + i * batch_cells * Width;
    std::byte* batch = dst + (plain.offset + i * sn) * Width;
    for (std::uint64_t hp = 0; hp < b.heights; ++hp) {
      // The source pointer advances in the loop header so that the continue statements below still
      // step over a partition that holds only padding.
      for (std::uint64_t cp = 0; cp < b.channels; ++cp, part += b.rows * row_cells * Width) {
        const std::uint64_t c0 = cp * b.depth;
        if (c0 >= c) continue;
        const std::uint64_t clen = std::min(b.depth, c - c0);
        const std::uint64_t k0 = hp * b.rows;
        if (k0 >= h) continue;
        // Copies all w columns, which stays inside one stored row only because unlower_refusal has
        // rejected w > row_width.
        copy_block<Width>(batch + (k0 * sh + c0 * sc) * Width, sh, sc, sw, part, row_cells, b.row_width, 1,
                          std::min(b.rows, h - k0), clen, w);
      }
    }
  }
}

// Whether the plain elements fill [0, reach) without gaps, so that a copy
// that reaches every element writes every byte.
bool is_dense(const PlainActivation& plain) {
  std::array<std::size_t, 4> order{N, C, H, W};
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return plain.strides[a] > plain.strides[b]; });
  // Walks from the smallest stride up; each stride must equal the product of the sizes already
  // passed. Sizes {2, 3, 4, 5} with strides {60, 20, 5, 1} pass, as expected runs 1, 5, 20, 60. An
  // axis of size 1 is never stepped along, so its stride is ignored.
  std::uint64_t expected = 1;
  for (std::size_t k = 4; k-- > 0;) {
    if (plain.strides[order[k]] != expected && plain.sizes[order[k]] != 1) return false;
    expected *= plain.sizes[order[k]];
  }
  return plain.offset == 0;
}

}  // namespace

ActivationBlocks ActivationBlocks::of(const LoweredActivationShape& shape) {
  // Initialized by position: these calls must stay in the order of the struct's fields.
  return {shape.batch(),  shape.second_axis_size(), shape.last_partition_size(),
          shape.height(), shape.channel(),          shape.aligned_width()};
}

std::optional<std::uint64_t> ActivationBlocks::batch_cells() const {
  return product({heights, channels, rows, depth, row_width});
}

std::optional<std::uint64_t> ActivationBlocks::cells() const {
  return product({batches, heights, channels, rows, depth, row_width});
}

std::optional<std::uint64_t> PlainActivation::reach() const {
  // Sums (size - 1) * stride over the axes on top of the offset. Sizes {2, 3, 4, 5} with strides
  // {60, 20, 5, 1} and offset 0 give 60 + 40 + 15 + 4 = 119, so the reach is 120.
  std::uint64_t last = offset;
  for (std::size_t k = 0; k < 4; ++k) {
    if (sizes[k] == 0) return 0;
    std::uint64_t step = 0;
    if (__builtin_mul_overflow(sizes[k] - 1, strides[k], &step) || __builtin_add_overflow(last, step, &last))
      return std::nullopt;
  }
  // Adding 1 here would wrap to 0, which callers would read as an empty activation.
  if (last == UINT64_MAX) return std::nullopt;
  return last + 1;
}

std::optional<std::string> lower_refusal(const PlainActivation& plain, const ActivationBlocks& lowered,
                                         std::uint64_t lowered_cells) {
  const std::optional<std::uint64_t> per_batch = lowered.batch_cells();
  // Counts only the batches that receive plain data, not all stored ones, since lower_blocks pads
  // just the cells the buffer has.
  const std::optional<std::uint64_t> written =
      per_batch ? product({*per_batch, std::min(plain.sizes[N], lowered.batches)}) : std::nullopt;
  if (plain.sizes[N] > lowered.batches)
    return fmt::format("cannot lower {} batches into a layout of {}", plain.sizes[N], lowered.batches);
  // An overflowing product counts as too many cells.
  const std::uint64_t cells = written.value_or(UINT64_MAX);
  if (cells > lowered_cells)
    return fmt::format("lowered blocks of {} cells exceed the layout's {} cells", cells, lowered_cells);
  return std::nullopt;
}

std::optional<std::string> unlower_refusal(const ActivationBlocks& lowered, std::uint64_t lowered_cells,
                                           const PlainActivation& plain) {
  // A wider plain row would read on into the next channel's stored row.
  if (plain.sizes[W] > lowered.row_width)
    return fmt::format("cannot unlower a width of {} from rows of {}", plain.sizes[W], lowered.row_width);
  const std::optional<std::uint64_t> cells = lowered.cells();
  if (!cells || *cells > lowered_cells)
    return fmt::format("lowered blocks of {} cells exceed the layout's {} cells", cells.value_or(UINT64_MAX),
                       lowered_cells);
  // This test is what lets unlower_activation_blocks dereference reach() without looking at it
  // again.
  if (!plain.reach()) return std::string("plain activation reaches past 64-bit offsets");
  return std::nullopt;
}

void lower_activation_blocks(std::span<const std::byte> src, const PlainActivation& plain, std::span<std::byte> dst,
                             const ActivationBlocks& lowered, std::size_t width) {
  const std::uint64_t dst_cells = dst.size() / width;
  const std::optional<std::string> refusal = lower_refusal(plain, lowered, dst_cells);
  check(!refusal, "lowered activation fits its buffer");
  const std::optional<std::uint64_t> reach = plain.reach();
  // The byte count is multiplied with an overflow check, since a wrapped product could pass the
  // comparison with a small buffer.
  check(reach && mul_or_panic(*reach, width) <= src.size(), "plain activation fits its buffer");
  nd::by_width(width,
               [&]<std::size_t Width>() { lower_blocks<Width>(src.data(), plain, dst.data(), dst_cells, lowered); });
}

void unlower_activation_blocks(std::span<const std::byte> src, const ActivationBlocks& lowered,
                               std::span<std::byte> dst, const PlainActivation& plain, std::size_t width) {
  const std::optional<std::string> refusal = unlower_refusal(lowered, src.size() / width, plain);
  check(!refusal, "lowered activation fits its buffer");
  check(mul_or_panic(*plain.reach(), width) <= dst.size(), "plain activation fits its buffer");
  // The zero fill can be left out only if the plain layout has no gaps and the stored extents
  // cover its N, H and C sizes; W was already checked by unlower_refusal.
  const bool covered = is_dense(plain) && plain.sizes[N] <= lowered.batches &&
                       plain.sizes[H] <= lowered.heights * lowered.rows &&
                       plain.sizes[C] <= lowered.channels * lowered.depth;
  if (!covered && !dst.empty()) std::memset(dst.data(), 0, dst.size());
  nd::by_width(width, [&]<std::size_t Width>() { unlower_blocks<Width>(src.data(), lowered, dst.data(), plain); });
}

}  // namespace halcyte
