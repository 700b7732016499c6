#pragma once
// The partitioned kinds whose three parts carry strides, each part a
// `Projection` (halcops::StridedShape): `ProjectionShape` (a tensor
// projected onto the NPU's sliced memory: its strides map a buffered
// position to an element offset of the tensor's dense logical layout) and
// `BufferStridedShape` (a buffer layout with explicit strides; the in-slice
// part's base is the base offset of the whole shape, the other bases must be
// 0). Positions count the partitioning, then the in-slice, then the tail
// axes from 0.
//
// Errors: TensorShapeError with the texts given per function; an operation
// that throws leaves the shape unchanged. Broken preconditions panic. Plain
// values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "nd/dims.hpp"
#include "npu_ir_common/halcops.hpp"
#include "npu_ir_common/shape_buffer.hpp"

namespace halcyte {

struct LabeledShape;

// How a logical index along one axis spreads over projection axes: digit j
// is index / logical_strides[j] (reduced modulo the factor of term j for
// j >= 1), and the offset is the sum of digit j * strides[j].
struct AxisAddressTerms {
  std::vector<std::int64_t> strides;
  std::vector<std::uint64_t> logical_strides;
  friend bool operator==(const AxisAddressTerms&, const AxisAddressTerms&) = default;
};

struct ProjectionShape {
  Projection partitioning_shape;
  Projection in_slice_shape;
  Projection tail_shape;
  std::uint64_t tail_shape_alignment = 0;

  // Throws "base must be 0" and "invalid partitioning shape volume" (the
  // partitioning sizes rounded up to powers of two must multiply to the
  // configured number of slices).
  void validate() const;

  // Splits the projection's axes: the shortest prefix whose running product
  // (rounded up to a power of two before each step) equals the number of
  // slices partitions, the last `num_tail_axes` are the tail. Throws "base
  // must be 0", "cannot find partitioning axis: <display>", or the validation
  // error with the new shape's text form as context. Too many tail axes
  // panic.
  static ProjectionShape from_projection(const Projection& projection, std::uint64_t tail_shape_alignment,
                                         std::uint64_t num_tail_axes);
  // The buffer layout projected onto the logical layout whose labels are
  // ordered by base name (the smallest innermost). Throws "all axis should
  // be labeled", "not supported shape conversion: <display>". Not validated
  // against the number of slices; alignment 0 panics.
  static ProjectionShape from_buffer_shape(const BufferShape& shape);
  // row-major strided form of `shape`, the operations, then from_projection.
  static ProjectionShape from_tagged_operations(const TaggedShape& shape, const AxisOperations& operations,
                                                std::uint64_t tail_shape_alignment, std::uint64_t num_tail_axes);

  std::uint64_t ndim() const noexcept;
  // The tail volume rounded up to the alignment; one slice's elements; the
  // partitioning and in-slice sizes followed by the aligned tail volume.
  // Alignment 0 panics in all three.
  std::uint64_t aligned_tail_volume() const;
  std::uint64_t slice_volume() const;
  nd::Shape sizes_with_merged_tail() const;
  // All axes in position order, base 0.
  Projection flatten() const;
  const AxisTagSizeStride* axis(std::uint64_t position) const noexcept;
  // Panics "called `Option::unwrap()` on a `None` value" past the last axis.
  const AxisTagSizeStride& axis(AxisIndex index) const;
  std::optional<std::uint64_t> position_of_tag(const AxisTag& tag) const;
  // Throws "in-slice shape should have at least one axis (shape: ...)".
  const AxisTagSizeStride& inner_in_slice_axis() const;
  // The first partitioning axis with the same label as `tag` (strides not
  // compared). Throws "inner axis tag should have stride 1(tag: C_2)" and
  // "shape should have outer axis at partitioning position (shape: ...)".
  const AxisTagSizeStride& outer_partitioning_axis(const AxisTag& tag) const;

  // Window expansion, ceiling split and removal of the axis at a position
  // (which must exist: panics otherwise).
  void slide(std::uint64_t position, std::uint64_t window);
  void split_ceil(std::uint64_t position, std::uint64_t inner_size);
  void remove_axis(AxisIndex position);
  // Removes the axes of size 1 that `keep` does not list (same tag, size 1).
  void remove_unit_axes_except(std::span<const AxisTagSize> keep);
  // Panics "Only supports stride >= 0, but got -2" at a negative stride.
  nd::Shape unsigned_strides() const;

  // The three parts without strides and bases.
  BufferShape to_buffer_shape() const;

  // One (tag, size) per distinct tag, ordered by the smallest stride of the
  // tag's axes, largest first.
  TaggedAxes logical_axes() const;
  // The logical axes of both, paired; throws "invalid axis match" unless
  // both hold the same tags in the same order.
  static TaggedAxes common_logical_axes(const ProjectionShape& a, const ProjectionShape& b);
  // One (tag, size) per run of equal tags after sorting all axes by tag,
  // size and stride; the runs ordered by their smallest stride, largest
  // first, each with the product of its sizes.
  TaggedAxes covered_axes() const;
  // For each target axis, its size split over the axes carrying its tag,
  // innermost first: while the rest v > 1, take min(v, axis size) with the
  // axis's stride and go on with ceil(v / taken). One (size, stride) list
  // per target. Throws "zero-sized axis C in the tag mapping" for a
  // matching axis of size 0 met while v > 1.
  std::vector<std::vector<std::pair<std::uint64_t, std::int64_t>>> tag_mapping(
      std::span<const AxisTagSize> targets) const;
  // Over which projection axes each logical axis is spread, with weights.
  // Throws "zero-sized axis C/i in the address terms of C" when a matching
  // axis of size 0 would divide by zero.
  std::vector<AxisAddressTerms> axis_address_terms(std::span<const AxisTagSize> logical) const;

  friend bool operator==(const ProjectionShape&, const ProjectionShape&) = default;
};

// The pairing of two logical-axis lists (each in logical_axes order).
TaggedAxes pair_logical_axes(std::span<const AxisTagSize> a, std::span<const AxisTagSize> b);
// The element offset of a logical multi-index; count mismatches and a zero
// logical stride panic.
std::uint64_t address_offset(std::span<const AxisAddressTerms> terms, std::span<const std::uint64_t> index);

// Lays the labeled activation out like `lowered`: lowering_operations, then
// from_tagged_operations with the configured MAC width as alignment and one
// tail axis.
ProjectionShape project_labeled(const LoweredActivationShape& lowered, const LabeledShape& labeled);

struct BufferStridedShape {
  Projection partitioning_shape;
  Projection in_slice_shape;
  Projection tail_shape;
  std::uint64_t tail_shape_alignment = 0;

  // The layout in slice memory (power-of-two partition steps, the in-slice
  // part from the aligned tail); unlike BufferShape::to_buffer_strided_shape,
  // which packs the partitions. Alignment 0 panics.
  static BufferStridedShape from_buffer_shape(BufferShape shape);

  // The in-slice base. Panics (equality assertion) when the partitioning or
  // tail base is not 0, and for a negative in-slice base.
  std::uint64_t base_offset() const;
  // Panics for 2^63 or more.
  void set_base_offset(std::uint64_t offset);
  // Panics at a negative stride.
  nd::Shape strides() const;
  ArrayLayout array_layout() const;
  // base_offset + 1 + sum((size - 1) * stride), wrapping.
  std::uint64_t storage_volume() const;
  std::uint64_t size_in_bytes(const ElementType& type) const;
  // Coarsens the axis at position i (panics "called `Option::unwrap()` on a
  // `None` value" past the end).
  void coarsen_axis(std::uint64_t i, std::uint64_t k);

  friend bool operator==(const BufferStridedShape&, const BufferStridedShape&) = default;
};

// ProjectionShape display: the three parts' projection debug forms, one per
// line, then "tail_shape_alignment: 64"; debug: a one-row table of the three
// parts, then "tail_shape_alignment: 64" and a line feed.
// BufferStridedShape display: "BufferStridedShape", then the same lines;
// debug: "BufferStridedShape" and a line break before the table.
std::string display(const ProjectionShape& shape);
std::string debug(const ProjectionShape& shape, DebugForm form = DebugForm::Plain);
std::string display(const BufferStridedShape& shape);
std::string debug(const BufferStridedShape& shape, DebugForm form = DebugForm::Plain);

}  // namespace halcyte
