#pragma once
// `StridedShape`: a tensor as a view into its buffer. Each axis carries a
// tag, a size and a signed stride in elements; the element with index i_k on
// axis k lies at offset + sum(i_k * stride_k). The offset is never negative.
//
// Edits go through a working `Projection` (halcops::StridedShape, signed
// offset) inside an edit scope that writes the result back; a write-back of
// a negative offset, and an offset of 2^63 or more entering a scope, stop the
// process. `OriginalShape` is a shape before lowering as a list of tagged
// axes.
//
// Errors: TensorShapeError with the texts given per function; broken
// preconditions panic. A plain value: reads from several threads are fine,
// an edit (and an edit scope while open) needs exclusive access.

#include <cstdint>
#include <span>
#include <string>

#include "base/text.hpp"
#include "nd/dims.hpp"
#include "npu_ir_common/axis_list.hpp"
#include "npu_ir_common/halcops.hpp"

namespace halcyte {

class TensorShape;
struct LabeledShape;
struct UnlabeledShape;
class TaggedShape;
struct StridedShape;

// One slice request: keep `len` positions of `axis` from `start`. Only step 1
// is supported.
struct AxisSliceSpec {
  AxisIndex axis;
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  std::int64_t step = 1;
};
using SliceItem = AxisSliceSpec;

// The edit scope: a working projection of one strided shape. `finish` writes
// it back (panicking on a negative base); a scope left without `finish`
// writes back what it can on destruction.
class StridedShapeEdit {
 public:
  explicit StridedShapeEdit(StridedShape& shape);
  ~StridedShapeEdit();
  StridedShapeEdit(const StridedShapeEdit&) = delete;
  StridedShapeEdit& operator=(const StridedShapeEdit&) = delete;

  Projection& working() noexcept { return working_; }
  void finish();

 private:
  StridedShape* shape_;
  Projection working_;
  bool finished_ = false;
};

struct StridedShape {
  StridedAxes axes;
  std::uint64_t offset = 0;

  // The axis at `position`; null past the last one.
  const AxisTagSizeStride* axis(std::uint64_t position) const noexcept {
    return position < axes.size() ? &axes[position] : nullptr;
  }

  // Throws TensorShapeError "Negative strides are not supported." when a
  // stride is negative.
  static StridedShape from_axes(StridedAxes axes, std::uint64_t offset);
  // Contiguous (row-major) forms, offset 0: the labels' short names as
  // `Label` tags; the positional tags 0_1, 1_1, ...; the tagged axes. A
  // stride past 2^63 - 1 panics.
  static StridedShape from_labeled(const LabeledShape& shape);
  static StridedShape from_unlabeled(const UnlabeledShape& shape);
  static StridedShape from_tagged_shape(const TaggedShape& shape);
  // The three kinds above, or a copy of a strided shape; other kinds panic
  // "cannot convert into StridedShape from <display form>".
  static StridedShape from_shape(const TensorShape& shape);
  // Panics on a negative base.
  static StridedShape from_projection(const Projection& projection);
  // The working form; panics for an offset of 2^63 or more.
  Projection to_projection() const;
  StridedShapeEdit edit() { return StridedShapeEdit(*this); }

  std::uint64_t ndim() const noexcept { return axes.size(); }
  // Panics "Only supports stride >= 0, but got -2" at a negative stride.
  nd::Shape unsigned_strides() const;
  // New axes are copies of the listed ones, one per entry; a position out of
  // range panics.
  void permute_axes(std::span<const std::uint64_t> positions);
  // Applies the items in order; an item whose step is not 1 throws
  // TensorShapeError "step != 1 is not supported, use stride()" and the items
  // before it stay applied. The bounds of halcops slice_axis apply.
  void slice(std::span<const AxisSliceSpec> items);
  void slice_axes(std::span<const AxisSliceSpec> items) { slice(items); }
  // Sliding-window expansion of the axis at `position` (or the first tagged
  // `tag`): frame positions T/f, then the window T/w.
  void slide(std::uint64_t position, std::uint64_t window);
  void slide_by_tag(const AxisTag& tag, std::uint64_t window);
  // The first axis tagged `tag` keeps every k-th position.
  void coarsen(const AxisTag& tag, std::uint64_t k);
  // A new innermost axis {tag, size, stride 0}.
  void append_broadcast_axis(std::uint64_t size, AxisTag tag);

  friend bool operator==(const StridedShape&, const StridedShape&) = default;
};

// A shape before lowering as tagged axes.
struct OriginalShape {
  TaggedAxes axes;

  // Labeled, unlabeled, tagged and strided shapes; other kinds throw
  // TensorShapeError "cannot convert into OriginalShape from <display form>".
  static OriginalShape from_shape(const TensorShape& shape);
  friend bool operator==(const OriginalShape&, const OriginalShape&) = default;
};

// The per-kind tagged axes: labels as `Label` tags with their short names;
// positional tags; the strided axes without strides.
TaggedAxes labeled_tagged_axes(const AxisSizeMap& map);
TaggedAxes unlabeled_tagged_axes(std::span<const std::uint64_t> sizes);
TaggedAxes strided_tagged_axes(std::span<const AxisTagSizeStride> axes);

// Display: "[H=(size: 2, stride: 3), W=(size: 3, stride: 1)]\noffset: 0".
// Debug: "StridedShape { axes: [...], offset: 0 }"; the pretty form is the
// axis table with tags, sizes, strides and a last row holding the offset
// across all columns, or nothing for a shape without axes.
std::string display(const StridedShape& shape);
std::string debug(const StridedShape& shape, DebugForm form = DebugForm::Plain);

}  // namespace halcyte
