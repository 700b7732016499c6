#pragma once
// `halcops::StridedShape`: the strided addressing record through which the
// tensor-unit model, the tensor kernels and command execution address
// buffers. Axes run outermost first; the element with index (i0 .. in-1) lies
// at offset + sum(ik * stridek) elements from the start of the buffer. Sizes
// may be 0, strides 0 or negative, the offset negative.
//
// One record, two names. The shape code calls it `Projection` (axes
// `AxisDesc` {size, stride, tag}, offset `base`); here the axes are
// `AxisTagSizeStride` {tag, size, stride} and the offset is `offset`. The
// IR's wire order of an axis is size, stride, tag; its reader and writer
// reorder. The `StridedShape` kind of `TensorShape` (shape_strided.hpp) holds
// the same axes with an unsigned offset; `StridedShape::from_projection` and
// `StridedShape::edit` convert, stopping on an offset that does not fit.
//
// Editing never moves data. Failures are stops (`panic`) of the caller's
// broken preconditions, except `create`, which throws TensorShapeError.
// A plain value: reads from several threads are fine, edits need exclusive
// access.

#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "npu_ir_common/axis.hpp"
#include "npu_ir_common/axis_label.hpp"
#include "npu_ir_common/axis_list.hpp"
#include "npu_ir_common/axis_operation.hpp"
#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/shape_tagged.hpp"

namespace halcyte::halcops {

// Names one axis: an index (valid below the number of axes), a tag (the
// first axis whose tag equals it; an axis of another shape stands for its
// tag) or an `AxisSelector` (`End` names the place past the last axis).
class AxisKey {
 public:
  AxisKey(std::uint64_t index) : value_(index) {}  // NOLINT: implicit by design
  // A label would silently convert to its number.
  AxisKey(AxisLabel::Value) = delete;
  AxisKey(AxisTag tag) : value_(std::move(tag)) {}                                               // NOLINT
  AxisKey(const AxisTagSizeStride& axis) : value_(axis.tag) {}                                   // NOLINT
  AxisKey(const AxisSelector& selector) : value_(std::in_place_type<AxisSelector>, selector) {}  // NOLINT
  AxisKey(AxisSelector::Last v) : value_(std::in_place_type<AxisSelector>, v) {}                 // NOLINT
  AxisKey(AxisSelector::NthFromLast v) : value_(std::in_place_type<AxisSelector>, v) {}          // NOLINT
  AxisKey(AxisSelector::End v) : value_(std::in_place_type<AxisSelector>, v) {}                  // NOLINT

  // The position, or none; `End` resolves to `axes.size()`.
  std::optional<std::uint64_t> resolve(std::span<const AxisTagSizeStride> axes) const;

 private:
  std::variant<std::uint64_t, AxisTag, AxisSelector> value_;
};

// A lazy sequence of element offsets in row-major order (innermost axis
// fastest); it never materialises the list. Offsets combine in wrapping
// 64-bit arithmetic, so negative strides and offsets work as signed values.
class OffsetSequence {
 public:
  // The next offset, or none at the end.
  std::optional<std::uint64_t> next();
  // Skips n offsets; returns how many of the n were left unskipped because
  // the sequence ended.
  std::uint64_t advance_by(std::uint64_t n);
  // Skips n offsets and yields the next.
  std::optional<std::uint64_t> nth(std::uint64_t n);

 private:
  friend struct StridedShape;
  OffsetSequence(StridedAxes axes, std::int64_t offset, std::optional<std::uint64_t> table_axis,
                 std::vector<std::uint16_t> table);
  std::int64_t term(std::size_t k) const;

  StridedAxes axes_;
  std::int64_t offset_ = 0;
  std::optional<std::uint64_t> table_axis_;
  std::vector<std::uint16_t> table_;
  std::vector<std::uint64_t> index_;
  bool done_ = false;
};

struct SplitAxes {
  AxisTagSizeStride* outer = nullptr;
  AxisTagSizeStride* inner = nullptr;
};

struct StridedShape {
  StridedAxes axes;
  std::int64_t offset = 0;

  // ---- Construction. Row-major strides: the innermost axis 1, each outer one
  // the product of the sizes inside it, in wrapping 64-bit arithmetic.

  // One untagged axis per size, offset 0.
  static StridedShape contiguous(std::span<const std::uint64_t> sizes);
  // The tagged axes with row-major strides (a `LabelStride` tag's own stride
  // does not change the axis stride), offset 0.
  static StridedShape from_tagged(const TaggedShape& shape);
  static StridedShape from_tagged(std::span<const AxisTagSize> axes);
  // The map's sizes in map order, row-major, each axis tagged `Label` with
  // its label's short name.
  static StridedShape from_axis_size_map(const AxisSizeMap& map);
  // The shape with axis k tagged tags[k]. Throws TensorShapeError "expected
  // 2 tag(s) but got 3 tag(s)" (axis count, tag count) when the counts differ.
  static StridedShape create(StridedShape shape, std::vector<AxisTag> tags);
  static StridedShape from_axes(StridedAxes axes);

  std::uint64_t ndim() const noexcept { return axes.size(); }
  const AxisTagSizeStride* begin() const noexcept { return axes.begin(); }
  const AxisTagSizeStride* end() const noexcept { return axes.end(); }
  StridedAxes into_axes() && { return std::move(axes); }
  void shift_offset(std::int64_t n);

  // ---- Offsets.
  // Every element's offset; a shape without axes yields its offset once,
  // one with an axis of size 0 nothing.
  OffsetSequence offsets() const;
  // The same, but along the selected axis position i contributes table[i]
  // instead of i * stride. A selector that resolves to nothing panics here;
  // `End` uses no table. Iteration panics with the index-out-of-bounds text
  // when it reaches a position past the table.
  OffsetSequence offsets_with_table(const AxisSelector& selector, std::vector<std::uint16_t> table) const;

  // ---- Lookups.
  // The first axis whose tag's label text is the label's short name. Panics
  // "assertion failed: axis <label> exists" (at the caller's position) when
  // none is.
  const AxisTagSizeStride& axis_by_label(AxisLabel label,
                                         std::source_location where = std::source_location::current()) const;
  // The key's position; panics "assertion failed: axis exists" when it names
  // no axis (`End` included).
  std::uint64_t axis_index(const AxisKey& key) const;
  std::vector<std::uint64_t> axis_indices(std::span<const AxisKey> keys) const;
  // The first axis whose tag equals `tag`.
  std::optional<std::uint64_t> position(const AxisTag& tag) const;

  // ---- Rearrangements (the offset stays).
  // New axis i is old axis axis_index(keys[i]); panics "the length of
  // permutation should be <ndim>." for a list of another length.
  void permute(std::span<const AxisKey> keys);
  // Splits the axis into an outer axis (size/inner, stride*inner), inserted
  // before it, and an inner one (size inner, stride kept). None and no change
  // when the label, index or selector names no axis or `inner` does not
  // divide the size; a selector resolving to `End` panics. The pointers stay
  // valid until the axis list changes.
  std::optional<SplitAxes> split_axis(AxisLabel label, std::uint64_t inner);
  // A label's enumerator must not convert to an index.
  std::optional<SplitAxes> split_axis(AxisLabel::Value label, std::uint64_t inner) {
    return split_axis(AxisLabel(label), inner);
  }
  std::optional<SplitAxes> split_axis(std::uint64_t index, std::uint64_t inner);
  std::optional<SplitAxes> split_axis(const AxisSelector& selector, std::uint64_t inner);
  // Pad, Split and Permute in list order; Slice, Merge, Tile and Untile
  // panic, as do a Pad or Permute entry naming no axis.
  void apply_axis_operations(const AxisOperations& operations);

  // ---- Byte conversions.
  // scale_to_bytes with the element type's width in bits.
  void to_bytes(const ElementType& type);
  // Offset and strides become value * bits / 8 (truncating toward zero).
  // From 8 bits up (a multiple of 8, else panic) the bytes of one element
  // become a new untagged innermost axis {bits/8, stride 1}; below 8 bits the
  // innermost axis (which must exist and fill whole bytes) counts bytes:
  // size * bits / 8, stride 1.
  void scale_to_bytes(std::uint64_t bits);
  // Strides only: stride * bits / 8.
  void strides_to_bytes(const ElementType& type);
  void scale_strides(std::uint64_t n);
  // Strides and offset times n, then an untagged innermost axis {n, 1}.
  void append_unit_axis(std::uint64_t n);

  // ---- Axis editing. A key naming no axis, or `End`, panics.
  // The axis {T, S, s} becomes {T/f, S + 1 - n, s} (window positions),
  // followed by {T/w, n, s} (elements in the window). A window above S + 1
  // panics.
  StridedShape& slide(const AxisKey& key, std::uint64_t n);
  // slide at the first axis tagged `tag` (another stop text for the same
  // broken precondition).
  StridedShape& slide_by_tag(const AxisTag& tag, std::uint64_t n);
  // Keeps every n-th position: stride * n, size ceil(size / n).
  StridedShape& coarsen(const AxisKey& key, std::uint64_t n);
  // The size rounded up to a multiple of n (round_up_size).
  StridedShape& round_up_axis(const AxisKey& key, std::uint64_t n);
  // Clears the tags of the axes not selected; a selector naming nothing
  // panics, `End` selects nothing.
  void retain_tags(std::span<const AxisSelector> selectors);
  // Keeps the tag of the first axis tagged `tag` (which must exist), or of
  // no axis.
  void retain_tags(const std::optional<AxisTag>& tag);
  // Drops the axes of size 0 or 1 in [begin, end) and, with `merge`, merges
  // neighbours that walk memory contiguously (AxisTagSizeStride::try_merge).
  void coalesce_range(std::uint64_t begin, std::uint64_t end, bool merge);

  // ---- Slicing.
  // Keeps indices [begin, end) of the axis at `p` and moves the offset by
  // begin * stride. Panics "called `Option::unwrap()` on a `None` value"
  // for no such axis, and with the texts of AxisTagSizeStride::slice.
  StridedShape& slice_axis(std::uint64_t p, std::uint64_t begin, std::uint64_t end);
  StridedShape& slice_selected_axis(const AxisSelector& selector, std::uint64_t begin, std::uint64_t end);
  // Coarsens the first axis tagged `tag` (the unwrap text when none is).
  StridedShape& coarsen_axis(const AxisTag& tag, std::uint64_t k);
  StridedShape& set_offset(std::int64_t value);
  // Reduces the shape to the axes that describe its first n elements in
  // row-major order, offset 0. False (the shape then is partly reduced and
  // to be discarded) when no prefix of the axes describes them.
  bool take_prefix(std::uint64_t n);
  // An axis {tag, size, stride 0} at the selected position, or after the
  // last axis when the selector resolves to nothing.
  void insert_broadcast_axis(const AxisSelector& selector, std::uint64_t size, AxisTag tag);

  friend bool operator==(const StridedShape&, const StridedShape&) = default;
};

// The size rounded up to a multiple of n (0 stays 0); n = 0 panics "attempt
// to calculate the remainder with a divisor of zero".
void round_up_size(AxisTagSizeStride& axis, std::uint64_t n);

// The pads, splits and permutation that lay the labeled activation `labeled`
// out like `lowered`: Pad C, Pad H, Split H, Split C, Pad G (when `lowered`
// has Go), Permute. Broken preconditions (see the header of the lowered
// kinds) panic.
AxisOperations lowering_operations(const LoweredActivationShape& lowered, const AxisSizeMap& labeled);

// Debug: "base: -3, [H=4:8, W=2:1]". Display: "base: -3", a line break and
// the axis table (tags, sizes, strides).
std::string debug(const StridedShape& shape);
std::string display(const StridedShape& shape);
// The table of tags, sizes and strides, without the offset.
std::string projection_table(std::span<const AxisTagSizeStride> axes);

}  // namespace halcyte::halcops

namespace halcyte {
// The shape code's name of the record.
using Projection = halcops::StridedShape;
}  // namespace halcyte
