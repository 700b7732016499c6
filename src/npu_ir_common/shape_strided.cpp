#include "npu_ir_common/shape_strided.hpp"

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_ir_common/axis_steps.hpp"
#include "npu_ir_common/axis_table.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/shape_error.hpp"

namespace halcyte {
namespace {

// The contiguous constructors refuse nothing: a wrapped stride is our bug.
StridedShape contiguous(std::span<const AxisTagSize> axes) {
  Projection row_major = Projection::from_tagged(axes);
  try {
    return StridedShape::from_axes(std::move(row_major.axes), 0);
  } catch (const TensorShapeError& e) {
    panic_unwrap_err(e.message());
  }
}

std::string axis_text(const AxisTagSizeStride& axis) {
  return fmt::format("{}=(size: {}, stride: {})", display(axis.tag), axis.size, axis.stride);
}

std::string axes_text(const StridedAxes& axes) {
  std::string out = "[";
  for (std::size_t k = 0; k < axes.size(); ++k) {
    if (k > 0) out += ", ";
    out += axis_text(axes[k]);
  }
  return out + "]";
}

}  // namespace

// ---- edit scope ----

StridedShapeEdit::StridedShapeEdit(StridedShape& shape) : shape_(&shape), working_(shape.to_projection()) {}

StridedShapeEdit::~StridedShapeEdit() {
  // Without `finish` (an exception on the way out) a negative base cannot be
  // stored; the shape then keeps its last good state.
  if (!finished_ && working_.offset >= 0) {
    shape_->axes = std::move(working_.axes);
    shape_->offset = static_cast<std::uint64_t>(working_.offset);
  }
}

void StridedShapeEdit::finish() {
  finished_ = true;
  *shape_ = StridedShape::from_projection(working_);
}

// ---- construction ----

StridedShape StridedShape::from_axes(StridedAxes axes, std::uint64_t offset) {
  for (const auto& axis : axes)
    if (axis.stride < 0) throw TensorShapeError("Negative strides are not supported.");
  return StridedShape{std::move(axes), offset};
}

StridedShape StridedShape::from_labeled(const LabeledShape& shape) {
  return contiguous(labeled_tagged_axes(shape.axis_size_map).span());
}

StridedShape StridedShape::from_unlabeled(const UnlabeledShape& shape) {
  return contiguous(unlabeled_tagged_axes(shape.sizes).span());
}

StridedShape StridedShape::from_tagged_shape(const TaggedShape& shape) { return contiguous(shape.axes().span()); }

StridedShape StridedShape::from_shape(const TensorShape& shape) {
  if (const auto* s = shape.get_if<LabeledShape>()) return from_labeled(*s);
  if (const auto* s = shape.get_if<UnlabeledShape>()) return from_unlabeled(*s);
  if (const auto* s = shape.get_if<TaggedShape>()) return from_tagged_shape(*s);
  if (const auto* s = shape.get_if<StridedShape>()) return *s;
  panic(fmt::format("cannot convert into StridedShape from {}", display(shape)));
}

StridedShape StridedShape::from_projection(const Projection& projection) {
  if (projection.offset < 0) [[unlikely]]
    panic_unwrap_err(TRY_FROM_INT_ERROR);
  return StridedShape{projection.axes, static_cast<std::uint64_t>(projection.offset)};
}

Projection StridedShape::to_projection() const {
  const auto base = checked_cast<std::int64_t>(offset);
  if (!base) [[unlikely]]
    panic_unwrap_err(TRY_FROM_INT_ERROR);
  return Projection{axes, *base};
}

// ---- operations ----

nd::Shape StridedShape::unsigned_strides() const { return non_negative_strides(axes.span()); }

void StridedShape::permute_axes(std::span<const std::uint64_t> positions) {
  StridedAxes permuted;
  permuted.reserve(positions.size());
  for (const std::uint64_t p : positions) permuted.push_back(axes[p]);
  axes = std::move(permuted);
}

void StridedShape::slice(std::span<const AxisSliceSpec> items) {
  StridedShapeEdit scope = edit();
  for (const auto& item : items) {
    if (item.step != 1) {
      scope.finish();
      throw TensorShapeError("step != 1 is not supported, use stride()");
    }
    scope.working().slice_axis(item.axis.to_usize(), item.start, add_or_panic(item.start, item.len));
  }
  scope.finish();
}

void StridedShape::slide(std::uint64_t position, std::uint64_t window) {
  StridedShapeEdit scope = edit();
  scope.working().slide(position, window);
  scope.finish();
}

void StridedShape::slide_by_tag(const AxisTag& tag, std::uint64_t window) {
  StridedShapeEdit scope = edit();
  scope.working().slide_by_tag(tag, window);
  scope.finish();
}

void StridedShape::coarsen(const AxisTag& tag, std::uint64_t k) {
  StridedShapeEdit scope = edit();
  scope.working().coarsen_axis(tag, k);
  scope.finish();
}

void StridedShape::append_broadcast_axis(std::uint64_t size, AxisTag tag) {
  StridedShapeEdit scope = edit();
  scope.working().insert_broadcast_axis(AxisSelector::End{}, size, std::move(tag));
  scope.finish();
}

// ---- tagged axes ----

TaggedAxes labeled_tagged_axes(const AxisSizeMap& map) {
  TaggedAxes axes;
  for (const auto& [label, size] : map)
    axes.push_back({AxisTag::make_label(AxisTagLabel::from_static(label.short_name())), size});
  return axes;
}

TaggedAxes unlabeled_tagged_axes(std::span<const std::uint64_t> sizes) { return positional_tags(sizes, 0); }

TaggedAxes strided_tagged_axes(std::span<const AxisTagSizeStride> axes) {
  TaggedAxes tagged;
  for (const auto& axis : axes) tagged.push_back({axis.tag, axis.size});
  return tagged;
}

OriginalShape OriginalShape::from_shape(const TensorShape& shape) {
  if (const auto* s = shape.get_if<LabeledShape>()) return {labeled_tagged_axes(s->axis_size_map)};
  if (const auto* s = shape.get_if<UnlabeledShape>()) return {unlabeled_tagged_axes(s->sizes)};
  if (const auto* s = shape.get_if<TaggedShape>()) return {s->axes()};
  if (const auto* s = shape.get_if<StridedShape>()) return {strided_tagged_axes(s->axes.span())};
  throw TensorShapeError(fmt::format("cannot convert into OriginalShape from {}", display(shape)));
}

// ---- text forms ----

std::string display(const StridedShape& shape) {
  return fmt::format("{}\noffset: {}", axes_text(shape.axes), shape.offset);
}

std::string debug(const StridedShape& shape, DebugForm form) {
  if (form == DebugForm::Plain)
    return DebugRecord("StridedShape")
        .field("axes", axes_text(shape.axes))
        .field("offset", std::to_string(shape.offset))
        .finish();
  if (shape.axes.empty()) return {};
  TextTable table = strided_table(shape.axes);
  TableCell offset = axis_cell(std::to_string(shape.offset));
  offset.span = shape.axes.size();
  table.add_row({offset});
  return table.render();
}

}  // namespace halcyte
