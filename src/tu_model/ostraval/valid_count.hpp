#pragma once
// The valid-count generator of the second generation: which positions of a
// padded buffer layout hold elements of the logical tensor. From the layout
// and the tensor's original axes it finds the padded original axes (at most
// four), how each lies over the buffer axes, and then walks the buffer's
// positions in memory order.
//
// Calling order: generate_valid_counts, valid_count_axes, then one of
// valid_count_bitmap and mask_invalid.
//
// Errors: TuModelError with the texts given below. Broken invariants (an
// untagged original axis, an axis with pieces in all three parts, a walk
// whose position count differs from the allocated volume) panic. Plain values:
// safe to share read-only between threads.

#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "npu_config/config.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/shape_buffer.hpp"

namespace halcyte {

enum class ShapePart : std::uint8_t { Partitioning = 0, InSlice = 1, Tail = 2 };

// A buffer axis that carries a piece of an original axis; `stride` is the
// original index step per step of this axis (its tag's stride).
struct AxisPiece {
  std::uint64_t position = 0;  // within its part
  std::uint64_t size = 0;
  std::uint64_t stride = 0;
  ShapePart part = ShapePart::Partitioning;
  friend bool operator==(const AxisPiece&, const AxisPiece&) = default;
};

struct ValidCountAxis {
  struct Original {
    AxisTag tag;
    std::uint64_t size = 0;         // the valid size
    std::vector<AxisPiece> pieces;  // stride descending
    std::uint64_t index = 0;
    friend bool operator==(const Original&, const Original&) = default;
  };
  // The tail is padded but its axis belongs to no original axis.
  struct TailPadding {
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    friend bool operator==(const TailPadding&, const TailPadding&) = default;
  };
  std::variant<Original, TailPadding> value;

  std::uint64_t index() const;
  std::uint64_t size() const;
  friend bool operator==(const ValidCountAxis&, const ValidCountAxis&) = default;
};

// Its own normalised copy of the layout, the original axes as given, and the
// valid-count axes by key (at most four; the order of `axes` carries no
// meaning).
struct ValidCountGenerator {
  BufferShape shape;
  TaggedShape original_shape;
  std::vector<std::pair<AxisTag, ValidCountAxis>> axes;

  const ValidCountAxis* find(const AxisTag& key) const;
};

// One axis of the walk; index 15 belongs to no valid-count axis.
struct CountedAxis {
  std::uint64_t size = 0;
  std::uint64_t stride = 0;
  std::uint64_t index = 0;
  ShapePart part = ShapePart::Partitioning;
  friend bool operator==(const CountedAxis&, const CountedAxis&) = default;
};

inline constexpr std::uint64_t NO_VALID_COUNT = 15;

struct ValidCountWalk {
  std::uint64_t rows = 0;
  std::uint64_t tail_volume = 0;
  std::uint64_t tail_margin = 0;
  std::uint64_t allocated_volume = 0;
  std::vector<std::uint64_t> counters;
  std::vector<CountedAxis> axes;           // innermost first
  std::vector<std::uint64_t> valid_sizes;  // by valid-count index
};

// The generator for `shape` and the `original_shape` it pads. Throws (in step
// order) "tail shape with multiple axes are not yet supported", "minimum
// stride should be 1", "outer_stride should be product of inner limit and
// stride", "all partitioning axes should be sorted", "all partitioning axes
// should be placed together", "all in_slice axes shoud be placed together",
// "in_slice axes should not have margin in size when transposed", "assume
// axes are ordered in stride descending order", "axis should not be padded in
// both partitioning shape and tail shape", "axis should not be padded when it
// is splitted into in-slice shape and tail shape", "too many original axes",
// then the checks of verify.
ValidCountGenerator generate_valid_counts(BufferShape shape, TaggedShape original_shape, const Config& config);
ValidCountGenerator generate_valid_counts(BufferShape shape, TaggedShape original_shape);

// Throws "not supported in tavrin", "original axes should not have none-one
// tag stride", "original axes should not have duplicate labels", "tail shape
// should be aligned to ve_max_access_width", in this order.
void verify(const ValidCountGenerator& generator, const Config& config);

ValidCountWalk valid_count_axes(const ValidCountGenerator& generator);

// Whether the body position the counters stand on is valid.
bool is_valid_position(std::span<const std::uint64_t> counters, std::span<const CountedAxis> axes,
                       std::span<const std::uint64_t> valid_sizes);

// One flag per buffer position, in memory order.
std::vector<bool> valid_count_bitmap(ValidCountWalk walk);

// Each value where its position is valid, `fill` where it is not; as many as
// the shorter of the values and the positions. For int32 and float.
template <typename T>
std::vector<T> mask_invalid(ValidCountWalk walk, std::span<const T> values, T fill);

// mask_invalid over a buffer of 4-byte elements: a new buffer, the source
// unchanged. For int32 and float.
template <typename T>
Buffer fill_invalid_positions(ValidCountWalk walk, const Buffer& source, T fill);

}  // namespace halcyte
