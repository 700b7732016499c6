// Volumes of buffer layouts and the conversion of shapes into tagged axes.

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_utils/align.hpp"

namespace halcyte {

const AxisTagSizeStride& ProjectionShape::axis(AxisIndex index) const {
  const AxisTagSizeStride* found = axis(index.to_usize());
  if (found == nullptr) [[unlikely]]
    panic(std::string(UNWRAP_NONE));
  return *found;
}

std::uint64_t ProjectionShape::aligned_tail_volume() const {
  return align_up(axes_volume(tail_shape.axes.span()), tail_shape_alignment);
}

std::uint64_t ProjectionShape::slice_volume() const {
  const std::uint64_t tail = aligned_tail_volume();
  return mul_or_panic(axes_volume(in_slice_shape.axes.span()), tail);
}

nd::Shape ProjectionShape::sizes_with_merged_tail() const {
  const std::uint64_t tail = aligned_tail_volume();
  nd::Shape out;
  for (const Projection* part : {&partitioning_shape, &in_slice_shape})
    for (const auto& axis : part->axes) out.push_back(axis.size);
  out.push_back(tail);
  return out;
}

bool BufferShape::try_set_tail_shape_alignment(std::uint64_t a) {
  const std::uint64_t stored = aligned_tail_volume();
  if (align_up(tail_volume(), a) != stored) return false;
  tail_shape_alignment = a;
  return true;
}

TaggedShape TensorShape::to_tagged_shape() const {
  if (const auto* s = get_if<LabeledShape>()) return TaggedShape(labeled_tagged_axes(s->axis_size_map));
  if (const auto* s = get_if<UnlabeledShape>()) return TaggedShape(unlabeled_tagged_axes(s->sizes));
  if (const auto* s = get_if<TaggedShape>()) return *s;
  if (const auto* s = get_if<StridedShape>()) return TaggedShape(strided_tagged_axes(s->axes.span()));
  if (const auto* s = get_if<ProjectionShape>()) return TaggedShape(strided_tagged_axes(s->flatten().axes.span()));
  if (const auto* s = get_if<BufferShape>()) {
    TaggedShape out;
    for (const TaggedShape* part : s->parts())
      for (const auto& axis : *part) out.axes_mut().push_back(axis);
    return out;
  }
  throw TensorShapeError(fmt::format("tensor shape({}) can not be converted into tagged shape.", display(*this)));
}

}  // namespace halcyte
