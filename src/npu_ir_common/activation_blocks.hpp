#pragma once
// The simple lowered activation layout and the element moves between it and
// a plain four-axis activation.
//
// The lowered layout stores, row-major, N x Ho x Co x H x C x W cells with W
// rounded up to the alignment: the plain element (n, c, h, w) sits at batch
// n, height partition h / H, channel partition c / C, row h % H, channel
// c % C, column w. Everything else is padding.
//
// The moves only copy bytes (1, 2, 4 or 8 per element); the C x W block of
// each row moves as one strided copy (rows by memcpy when the plain side's W
// stride is 1, tiled transposes otherwise). Every read and write is
// checked against the byte spans before the first byte moves: a geometry
// that does not fit its spans panics, so callers check what data can cause
// first (lower_refusal, unlower_refusal).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "npu_ir_common/axis_label.hpp"

namespace halcyte {

struct LoweredActivationShape;
class TensorShape;

// The label order of the simple layout.
inline constexpr AxisMap SIMPLE_ACTIVATION_LABELS{AxisLabel::N, AxisLabel::Ho, AxisLabel::Co,
                                                  AxisLabel::H, AxisLabel::C,  AxisLabel::W};

// Whether lowering `plain` into `lowered` (or the reverse) takes the row
// copies: a labeled or strided plain shape of four axes (its labels are not
// looked at) and a lowered shape in exactly the simple label order.
bool is_simple_activation_layout(const TensorShape& plain, const LoweredActivationShape& lowered);

// The stored extents of a simple lowered activation.
struct ActivationBlocks {
  std::uint64_t batches = 0;    // N
  std::uint64_t heights = 0;    // Ho: height partitions
  std::uint64_t channels = 0;   // the last partitioning axis: channel partitions
  std::uint64_t rows = 0;       // H: rows per height partition
  std::uint64_t depth = 0;      // C: channels per channel partition
  std::uint64_t row_width = 0;  // W rounded up to the alignment

  // Panics (the lookups' messages) on a shape without these axes or with
  // alignment 0.
  static ActivationBlocks of(const LoweredActivationShape& shape);
  // Cells of one batch and of all batches; nullopt when the count leaves
  // 64 bits.
  std::optional<std::uint64_t> batch_cells() const;
  std::optional<std::uint64_t> cells() const;
};

// A plain activation as it lies in storage: sizes and element strides in the
// order N, C, H, W, and the element offset of (0, 0, 0, 0).
struct PlainActivation {
  std::array<std::uint64_t, 4> sizes{};
  std::array<std::uint64_t, 4> strides{};
  std::uint64_t offset = 0;

  // One past the last element reached (0 when a size is 0); nullopt on
  // overflow.
  std::optional<std::uint64_t> reach() const;
};

// Why `lowered` cannot be written from `plain` inside `lowered_cells` cells,
// or nullopt when it can: more plain batches than stored ones.
std::optional<std::string> lower_refusal(const PlainActivation& plain, const ActivationBlocks& lowered,
                                         std::uint64_t lowered_cells);
// Why `plain` cannot be read back from `lowered`: a row wider than the
// stored rows, or stored blocks beyond `lowered_cells`.
std::optional<std::string> unlower_refusal(const ActivationBlocks& lowered, std::uint64_t lowered_cells,
                                           const PlainActivation& plain);

// Writes every cell of `dst` (cells() x width bytes) in increasing order:
// the plain elements of `src`, zero bytes in the padding. Batches beyond the
// plain count are padding too.
void lower_activation_blocks(std::span<const std::byte> src, const PlainActivation& plain, std::span<std::byte> dst,
                             const ActivationBlocks& lowered, std::size_t width);
// Writes the plain elements the lowered data hold into `dst`; positions no
// stored cell maps to are zero bytes.
void unlower_activation_blocks(std::span<const std::byte> src, const ActivationBlocks& lowered,
                               std::span<std::byte> dst, const PlainActivation& plain, std::size_t width);

}  // namespace halcyte
