#pragma once
// `BufferShape`: a tensor as it lies in the NPU's sliced memory. The
// partitioning axes together select the slice; inside a slice the in-slice
// axes run outside the tail axes, whose element count is stored rounded up
// to `tail_shape_alignment` (0: no rounding). Positions count the
// partitioning, then the in-slice, then the tail axes from 0. The parts are
// public fields: read and edit them directly.
//
// Invariant (checked by `create` and `check_partitioning` only): the product
// of the partitioning sizes, each rounded up to a power of two, equals the
// configured number of slices (`global_config().num_slices`).
//
// Errors: TensorShapeError with the texts given per function; broken
// preconditions panic. A plain value.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "nd/dims.hpp"
#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/halcops.hpp"
#include "npu_ir_common/shape_tagged.hpp"

namespace halcyte {

struct ProjectionShape;
struct BufferStridedShape;
struct AxisAddressTerms;

// Sizes and element strides of a view, with the offset of its first element.
struct ArrayLayout {
  nd::Shape sizes;
  nd::Shape strides;
  std::uint64_t offset = 0;
  friend bool operator==(const ArrayLayout&, const ArrayLayout&) = default;

  // Whether the elements follow each other in row-major order from the
  // first one (the offset is not looked at): from the last axis, every axis
  // of a length other than 1 has the product of the lengths after it as its
  // stride, a length of 0 making that product 0. Strides of another count
  // than the sizes are not.
  bool is_row_major() const;
};

struct BufferShape {
  TaggedShape partitioning_shape;
  TaggedShape in_slice_shape;
  TaggedShape tail_shape;
  std::uint64_t tail_shape_alignment = 0;

  // The record, checked: the check's error with the shape's display form as
  // context above it.
  static BufferShape create(TaggedShape partitioning_shape, TaggedShape in_slice_shape, TaggedShape tail_shape,
                            std::uint64_t tail_shape_alignment);
  // Throws "invalid partitioning shape volume".
  void check_partitioning() const;

  // ---- Axes.
  std::uint64_t ndim() const noexcept;
  std::vector<const AxisTagSize*> axes() const;
  // The in-slice axes, then the tail axes.
  std::vector<const AxisTagSize*> slice_axes() const;
  TaggedShape slice_shape() const;
  // Panics "index out of bounds: ..." at or past ndim, reported at the
  // caller's position.
  const AxisTagSize& axis(AxisIndex index, std::source_location where = std::source_location::current()) const;
  // Null at or past ndim.
  const AxisTagSize* get_axis(std::uint64_t position) const noexcept;
  const AxisTagSize* axis_by_tag(const AxisTag& tag) const noexcept;
  // The position of the first axis whose tag equals `tag`, counted across
  // the three parts.
  std::optional<std::uint64_t> position_of_tag(const AxisTag& tag) const;
  const AxisTagSize* last_tail_axis() const noexcept;
  const AxisTagSize* first_non_unit_slice_axis() const noexcept;

  // ---- Measures (products of no axes are 1; overflow panics).
  std::uint64_t tail_volume() const;
  // The tail volume rounded up to the alignment; the tail volume itself for
  // alignment 0.
  std::uint64_t aligned_tail_volume() const;
  std::uint64_t in_slice_volume() const;
  std::uint64_t slice_volume() const;
  // The partitioning sizes rounded up to powers of two (0 and 1 count as 1),
  // multiplied.
  std::uint64_t partition_count() const;
  std::uint64_t storage_volume() const;
  std::uint64_t size_in_bytes(const ElementType& type) const;
  std::uint64_t tail_padding() const;
  // Panics "attempt to calculate the remainder with a divisor of zero" for
  // alignment 0.
  bool tail_needs_padding() const;

  // The three parts in position order.
  std::array<const TaggedShape*, 3> parts() const noexcept {
    return {&partitioning_shape, &in_slice_shape, &tail_shape};
  }

  // A copy holding only the axes of size 2 or more, in their order; the
  // alignment is kept.
  BufferShape without_unit_axes() const;

  // ---- Edits (in place).
  // Takes alignment `a` only when the tail keeps its stored size; alignment
  // 0 panics.
  bool try_set_tail_shape_alignment(std::uint64_t a);
  // Panics with the index-out-of-bounds text past the end.
  void remove_axis(AxisIndex index);
  // The tail becomes one axis of the aligned tail volume (a single tail axis
  // keeps its tag; otherwise untagged); the alignment stays.
  void merge_tail();
  // Moves outer tail axes to the end of the in-slice part while the axes left
  // in the tail hold a multiple of the alignment. Alignment 0 with a tail
  // panics.
  void normalize_tail();
  // normalize_tail, then a unit axis tagged `tag` when the tail is empty
  // (true) .
  bool ensure_tail_axis(const AxisTag& tag);
  // Merges adjacent pieces in each part, then trailing in-slice axes into the
  // first tail axis when they continue it.
  void merge_slice_axes();
  // Divides the innermost tail size (rounding up with `allow_ceil`) and the
  // alignment by `factor`. Throws "scale factor should be positive",
  // "tail_shape_alignment 32 should be multiple of scale factor 3",
  // "last_axis.size 7 should be multiple of scale factor 2", "tail shape axis
  // should exist to scale down"; an error leaves the shape unchanged.
  void scale_down(std::uint64_t factor, bool allow_ceil);
  // Multiplies the innermost tail size (or adds a tail axis "last_1" of that
  // size) and the alignment by `factor`.
  void scale_up(std::uint64_t factor);
  // Until nothing changes: with an unpadded tail, the slice axes whose
  // strides are multiples of k stay in the slice part and the others form
  // the tail; the alignment becomes k. k = 0 panics.
  void realign(std::uint64_t k);
  // A copy with merge_tail applied.
  BufferShape with_merged_tail() const;

  // ---- Strided forms.
  // The compact layout: partition strides step by the partition sizes.
  Projection to_projection() const;
  // The compact layout part by part; the in-slice part continues from the
  // aligned tail volume, the partitioning part from the in-slice part.
  BufferStridedShape to_buffer_strided_shape() const;
  // The layout in slice memory: partition strides step by the sizes rounded
  // up to powers of two. Alignment 0 panics.
  ProjectionShape to_projection_shape() const;
  // Sizes and strides of to_projection_shape, offset 0.
  ArrayLayout dims_and_strides() const;
  // The in-slice then tail axes with the slice layout's strides, offset 0;
  // alignment 0 panics.
  Projection slice_strided_shape() const;
  // The in-slice axes alone, restrided from the aligned tail volume (no
  // rounding for alignment 0).
  Projection in_slice_strided_shape() const;
  // How each logical axis (tag, size) lies over the axes of the slice memory
  // layout (to_projection_shape): one record per entry, in order, for
  // turning a logical index into an element offset (address_offset).
  // Alignment 0 panics; a matching axis of size 0 throws the address terms'
  // "zero-sized axis ..." error.
  std::vector<AxisAddressTerms> axis_decompositions(std::span<const AxisTagSize> axes) const;

  // The axes of size 2 or more by label text, each list by tag stride,
  // largest first (a `Label` counts as stride 1). An untagged such axis
  // panics.
  std::map<std::string, std::vector<AxisTagSize>> group_by_label() const;

  friend bool operator==(const BufferShape&, const BufferShape&) = default;
};

// Copies of the axes whose stride is a multiple of `divisor`, and of the
// others, each in order. Divisor 0 panics.
std::pair<StridedAxes, StridedAxes> split_axes_by_stride_multiple(std::span<const AxisTagSizeStride> axes,
                                                                  std::int64_t divisor);

// The smallest power of two not below n; 1 for 0 and 1. Panics past 2^63.
std::uint64_t next_power_of_two(std::uint64_t n);

// Display: "partitioning_shape: [Ho=2, Co=32], in_slice_shape: [H=7],
// tail_shape: [W=7, C=8], tail_shape_alignment: 64". Debug: the record form;
// the pretty form of a shape that passes the partitioning check is the
// alignment and a table of the three parts.
std::string display(const BufferShape& shape);
std::string debug(const BufferShape& shape, DebugForm form = DebugForm::Plain);

}  // namespace halcyte
