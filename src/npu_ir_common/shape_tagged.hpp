#pragma once
// `TaggedShape`: an ordered list of axes, each an `AxisTag` and a size,
// outermost first. The tensor-unit model, the vector-engine programs and the
// tensor kernels describe register-file and buffer layouts with it and rework
// them axis by axis: split, split rounding up, split at an alignment, merge,
// remove, and merge neighbouring pieces of one axis again.
//
// Every edit works in place. One that throws (`TensorShapeError` with the
// texts documented per function) leaves the shape unchanged; broken
// preconditions panic. A plain value: reading from several threads at once is
// fine, an edit needs exclusive access.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "npu_ir_common/axis.hpp"
#include "npu_ir_common/axis_list.hpp"
#include "npu_ir_common/text_table.hpp"

namespace halcyte {

class MultiProduct;

class TaggedShape {
 public:
  TaggedShape() = default;
  explicit TaggedShape(TaggedAxes axes) noexcept : axes_(std::move(axes)) {}
  TaggedShape(std::initializer_list<AxisTagSize> axes) : axes_(axes) {}

  std::uint64_t ndim() const noexcept { return axes_.size(); }
  // The product of the sizes, 1 without axes; panics "attempt to multiply with
  // overflow" past 64 bits.
  std::uint64_t volume() const;
  const TaggedAxes& axes() const noexcept { return axes_; }
  TaggedAxes& axes_mut() noexcept { return axes_; }
  const AxisTagSize* begin() const noexcept { return axes_.begin(); }
  const AxisTagSize* end() const noexcept { return axes_.end(); }

  // A copy of each axis's tag, in order.
  std::vector<AxisTag> tags() const;
  // The first axis whose tag equals `tag`; null when none does.
  const AxisTagSize* axis_by_tag(const AxisTag& tag) const noexcept;

  // Removes the first axis whose tag equals `tag`; throws "invalid index"
  // when none does.
  void remove_axis(const AxisTag& tag);

  // Replaces the axes [start, end) by one axis with `tag` and the product of
  // their sizes (an axis of size 1 inserted at `start` when start == end).
  // Panics "slice index starts at 2 but ends at 1" or "range end index 4 out
  // of range for slice of length 3" for a bad range.
  void merge(std::uint64_t start, std::uint64_t end, AxisTag tag);
  // With two or more axes, or one axis and `retag_single`: one axis with
  // `tag` and the volume. Otherwise unchanged.
  void merge_all(AxisTag tag, bool retag_single);

  // Splits axis i into an outer part of size/k (at i) and an inner part of k
  // (at i + 1), with the split tags. Throws "split (axis_index: 1,
  // inner_size: 4) is not valid on shape(TaggedShape([N=1, C=6]))" when i is
  // not an axis or k does not divide its size; k = 0 at an axis panics.
  void split(std::uint64_t axis_index, std::uint64_t inner_size);
  // The same with the outer size rounded up, so the shape may be padded.
  // Panics for a position past the end and for k = 0.
  void split_ceil(std::uint64_t axis_index, std::uint64_t inner_size);
  // Returns p such that the axes from p on hold exactly `alignment` elements,
  // splitting the axis where the running product (innermost first) first
  // becomes a multiple of the alignment. Throws "can't find axis aligned to
  // <alignment>" (no such axis, or no axes) and "can't perform
  // split_by_alignment" (the axis does not divide). An alignment of 0 with
  // axes, and a zero-sized axis in the aligned range, panic.
  std::uint64_t split_by_alignment(std::uint64_t alignment);

  // Merges each run of neighbouring axes that are pieces of one axis: two
  // untagged axes; two `Label`s with one text; two `LabelStride`s with one
  // text when the outer one's stride is the inner one's size times its stride.
  void merge_adjacent();

  // The thin axis table with the tag row and the size row.
  TextTable axis_table() const;

  friend bool operator==(const TaggedShape&, const TaggedShape&) = default;

 private:
  TaggedAxes axes_;
};

// Every multi-index of a list of axes, one index below each axis's size, in
// the order of the multi-index product (the last axis moves fastest); no
// axes give one empty index, an axis of size 0 none.
class AxisMultiIndices {
 public:
  explicit AxisMultiIndices(std::span<const AxisTagSize> axes);
  AxisMultiIndices(AxisMultiIndices&&) noexcept;
  AxisMultiIndices& operator=(AxisMultiIndices&&) noexcept;
  ~AxisMultiIndices();

  // The next index; none once all were given.
  std::optional<std::vector<std::uint64_t>> next();

 private:
  std::unique_ptr<MultiProduct> product_;
};

AxisMultiIndices multi_indices_of_axes(std::span<const AxisTagSize> axes);

// Display: "[N=1, C/o=3, C/i=2]". Debug: "TaggedShape([N=1, C/o=3, C/i=2])";
// the pretty form is the rendered axis table alone.
std::string display(const TaggedShape& shape);
std::string debug(const TaggedShape& shape, DebugForm form = DebugForm::Plain);

}  // namespace halcyte
