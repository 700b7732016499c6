// Buffer-shape tiling, sliding windows and striding: the shape changes, and
// the data are gathered anew through the old storage read as one strided
// view (a StridedShape tensor only changes its shape).

#include <limits>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_ir_common/projection_copy_plan.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {
namespace {

// The buffer's elements as one strided view over the partitioning, in-slice
// and tail axes of `form`, in this order.
Projection storage_view(const BufferShape& form) {
  // The strides come from the buffer form's own layout, so the view describes where the elements
  // lie now. Callers must build it before they change the shape.
  const ProjectionShape laid = form.to_projection_shape();
  Projection view;
  for (const Projection* part : {&laid.partitioning_shape, &laid.in_slice_shape, &laid.tail_shape})
    for (const AxisTagSizeStride& axis : part->axes) view.axes.push_back(axis);
  return view;
}

// Returns the combined position, counted through all three parts; when a tag occurs twice, the
// outer one wins.
std::optional<std::uint64_t> position_of(const Projection& view, const AxisTag& tag) {
  for (std::uint64_t p = 0; p < view.axes.size(); ++p)
    if (view.axes[p].tag == tag) return p;
  return std::nullopt;
}

// The part of a projection that holds combined position `position`, and the
// position within it.
std::pair<Projection*, std::uint64_t> part_at(ProjectionShape& shape, std::uint64_t position) {
  // The parts must come in the order storage_view uses. With 2, 3 and 1 axes, position 4 passes
  // the first part and lands on in-slice axis 2. The returned pointer leads into `shape` and is
  // good only while that shape stays in place.
  for (Projection* part : {&shape.partitioning_shape, &shape.in_slice_shape, &shape.tail_shape}) {
    if (position < part->axes.size()) return {part, position};
    position -= part->axes.size();
  }
  panic(fmt::format("axis {} out of range", position));
}

// Parameters that vary along an axis would have to be regathered with the data, which slide and
// stride do not do. Unquantized and per-tensor types pass.
void refuse_per_axis_quantization(const ElementType& type) {
  if (type.quantization_info() != nullptr && !type.is_per_tensor_quantized())
    panic("should manipulate quantization info");
}

// A window as long as the axis still fits: for size 8, windows 1 to 8 pass. The callers run this
// before they change a shape.
void check_window(std::uint64_t size, std::uint64_t window) {
  if (window == 0 || window > size)
    throw TensorError(fmt::format("window {} does not fit an axis of {}", window, size));
}

}  // namespace

// Adds an axis of `size` copies. The view describes the old storage with the new axis, `form`
// becomes the new shape, and both must receive the axis at the same place. The errors thrown here
// come before the tensor is touched.
void Tensor::to_buffer_shape(const TileAxisPos& pos, AxisTag axis, std::uint64_t size) {
  BufferShape form;
  if (const auto* lowered = shape.get_if<LoweredActivationShape>())
    form = lowered->to_buffer_shape();
  else if (const auto* projection = shape.get_if<ProjectionShape>())
    form = projection->to_buffer_shape();
  else if (const auto* buffer_shape = shape.get_if<BufferShape>())
    form = *buffer_shape;
  else
    throw TensorError("can't convert to buffer shape");
  Projection view = storage_view(form);
  // p and s are the part boundaries before the insertion; the index arithmetic below needs these
  // old counts.
  const std::uint64_t p = form.partitioning_shape.ndim();
  const std::uint64_t s = form.in_slice_shape.ndim();
  // Stride 0 makes each step along the new axis read the same element again, which is what tiles
  // the data. This copies `axis`, so it must come before the next line moves it away.
  const AxisTagSizeStride tiled{axis, size, 0};
  const AxisTagSize entry{std::move(axis), size};
  auto insert_at = [](auto& axes, std::uint64_t i, auto value) { axes.insert(i, std::move(value)); };

  if (const auto* inner = std::get_if<TileAxisPos::WithInnerAxis>(&pos.variant())) {
    const std::optional<std::uint64_t> i = position_of(view, inner->tag);
    if (!i) panic(fmt::format("no axis tagged {} to tile in front of", display(inner->tag)));
    if (*i < p) throw TensorError("unable to tile partitioning shape");
    // Inserting at the named axis's own position puts the new axis directly outside it.
    insert_at(view.axes, *i, tiled);
    // Turns the combined position into one within its part: with p 1 and s 3, position 5 is tail
    // axis 1 and position 2 is in-slice axis 1.
    if (*i >= p + s)
      insert_at(form.tail_shape.axes_mut(), *i - p - s, entry);
    else
      insert_at(form.in_slice_shape.axes_mut(), *i - p, entry);
  } else if (std::holds_alternative<TileAxisPos::InnerMostTail>(pos.variant())) {
    view.axes.push_back(tiled);
    form.tail_shape.axes_mut().push_back(entry);
  } else {
    // Position p + s is just behind the last in-slice axis and ahead of the tail, matching the
    // push_back on the in-slice shape.
    insert_at(view.axes, p + s, tiled);
    form.in_slice_shape.axes_mut().push_back(entry);
  }
  // The old storage moves out first, so that the gather can read it through the view while the
  // member buffer is written for the new shape.
  const Buffer old = std::move(buffer);
  shape = std::move(form);
  gather_from_buffer(view, old);
}

// For a projection, `axis` counts through the partitioning, in-slice and tail axes together; for a
// strided shape it indexes that shape's own axes.
void Tensor::slide(std::uint64_t axis, std::uint64_t window) {
  refuse_per_axis_quantization(element_type);
  if (auto* strided = shape.get_if<StridedShape>()) {
    check(axis < strided->axes.size(), "axis < ndim");
    check_window(strided->axes[axis].size, window);
    strided->slide(axis, window);
    return;
  }
  ProjectionShape* projection = shape.get_if<ProjectionShape>();
  if (projection == nullptr) not_implemented("slide");
  Projection view = storage_view(projection->to_buffer_shape());
  if (axis >= view.axes.size()) throw TensorError(fmt::format("axis({}) not found", axis));
  check_window(view.axes[axis].size, window);
  // The view and the projection must change alike: the view says where each element of the new
  // shape lies in the old storage, the projection what the shape becomes.
  view.slide(axis, window);
  projection->slide(axis, window);
  const Buffer old = std::move(buffer);
  gather_from_buffer(view, old);
}

// Finds the tag's position and, for a projection, hands over to the overload by position, which
// checks the window and gathers. A missing tag fails a check on a strided shape but throws
// TensorError on a projection.
void Tensor::slide(const AxisTag& axis, std::uint64_t window) {
  refuse_per_axis_quantization(element_type);
  if (auto* strided = shape.get_if<StridedShape>()) {
    const std::optional<std::uint64_t> at = halcops::AxisKey(axis).resolve(strided->axes);
    check(at.has_value(), "the strided shape has the axis");
    check_window(strided->axes[*at].size, window);
    strided->slide(*at, window);
    return;
  }
  ProjectionShape* projection = shape.get_if<ProjectionShape>();
  if (projection == nullptr) not_implemented("slide");
  const std::optional<std::uint64_t> at = position_of(storage_view(projection->to_buffer_shape()), axis);
  if (!at) throw TensorError(fmt::format("axis({}) not found", debug(axis)));
  slide(*at, window);
}

// Works like slide, but coarsens the axis by `step`. A step of 0 is refused before either kind of
// shape is looked at.
void Tensor::stride(const AxisTag& axis, std::uint64_t step) {
  refuse_per_axis_quantization(element_type);
  if (step == 0) panic(std::string(DIVIDE_BY_ZERO));
  check(step <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), "step <= i64::MAX");
  if (auto* strided = shape.get_if<StridedShape>()) {
    strided->coarsen(axis, step);
    return;
  }
  ProjectionShape* projection = shape.get_if<ProjectionShape>();
  if (projection == nullptr) not_implemented("stride");
  Projection view = storage_view(projection->to_buffer_shape());
  const std::optional<std::uint64_t> at = position_of(view, axis);
  if (!at) throw TensorError(fmt::format("tag({}) not found", display(axis)));
  view.coarsen(*at, step);
  // The view takes the combined position while the projection needs the part and the position
  // inside it; both name the same axis.
  auto [part, local] = part_at(*projection, *at);
  part->coarsen(local, step);
  const Buffer old = std::move(buffer);
  gather_from_buffer(view, old);
}

}  // namespace halcyte

namespace halcyte {

void Tensor::set_tail_alignment(std::uint64_t alignment) {
  check(alignment != 0, "alignment != 0");
  visit_storage(element_type, [&]<typename T>() {
    // The values must be read out under the old alignment before the field changes, since the
    // layout of the buffer depends on it; assign_array then lays them out anew.
    const nd::Array<T> values = to_array<T>();
    BufferShape* form = shape.get_if<BufferShape>();
    if (form == nullptr) throw TensorError(fmt::format("tensor shape({}) should be a buffer shape.", shape));
    form->tail_shape_alignment = alignment;
    assign_array(values);
  });
}

// Only the shape is replaced and the cloned data stay as they are. On the result, slide and stride
// change the shape without gathering.
Tensor Tensor::to_strided() const {
  Tensor copy = clone();
  copy.shape = StridedShape::from_shape(shape);
  return copy;
}

ProjectionCopyPlan Tensor::projection_copy_plan(std::span<const AxisTagSize> targets) const {
  const ProjectionShape* projection = shape.get_if<ProjectionShape>();
  if (projection == nullptr) throw TensorError(fmt::format("tensor shape({}) should be a projection.", shape));
  if (projection->tail_shape_alignment == 0)
    throw TensorError(fmt::format("tensor shape({}) has tail alignment 0", shape));
  // The plan addresses the dense layout, not the projection's own strides.
  BufferStridedShape dense = BufferStridedShape::from_buffer_shape(projection->to_buffer_shape());
  // Same axes and tail alignment as the projection, but with the strides of the dense layout, so
  // the decompositions below address the buffer as it is stored.
  const ProjectionShape restrided{std::move(dense.partitioning_shape), std::move(dense.in_slice_shape),
                                  std::move(dense.tail_shape), dense.tail_shape_alignment};
  std::vector<AxisDecomposition> decompositions = restrided.tag_mapping(targets);
  std::vector<MultiProduct::Range> ranges;
  ranges.reserve(targets.size());
  // One range from 0 to the target's size, in the order of `targets`, so ranges and decompositions
  // line up.
  for (const AxisTagSize& target : targets) ranges.push_back({0, target.size});
  return {MultiProduct(std::move(ranges)), std::move(decompositions)};
}

}  // namespace halcyte
