// The shape accessors through which tensors lay out their buffers.

#include "base/panic.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

namespace {
void append_sizes(nd::Shape& out, const Projection& part) {
  for (const AxisTagSizeStride& axis : part.axes) out.push_back(axis.size);
}
}  // namespace

// The parts are joined as partitioning, in-slice, tail: [2], [3, 4] and [8] give [2, 3, 4, 8]. A
// lowered activation reports the sizes in its axis map instead of its stored ones.
nd::Shape logical_sizes(const TensorShape& shape) {
  if (const auto* lowered = shape.get_if<LoweredActivationShape>()) return lowered->axis_size_map.sizes();
  const auto three_parts = [](const auto& s) {
    nd::Shape out;
    append_sizes(out, s.partitioning_shape);
    append_sizes(out, s.in_slice_shape);
    append_sizes(out, s.tail_shape);
    return out;
  };
  if (const auto* projection = shape.get_if<ProjectionShape>()) return three_parts(*projection);
  if (const auto* strided = shape.get_if<BufferStridedShape>()) return three_parts(*strided);
  return shape.sizes();
}

ArrayLayout array_layout(const TensorShape& shape) {
  // Kinds that define their own strides or offset answer for themselves; the rest fall through to
  // dense row-major strides.
  switch (shape.kind()) {
    case ShapeKind::StridedShape: {
      const StridedShape& strided = *shape.get_if<StridedShape>();
      nd::Shape sizes;
      for (const AxisTagSizeStride& axis : strided.axes) sizes.push_back(axis.size);
      return ArrayLayout{std::move(sizes), strided.unsigned_strides(), strided.offset};
    }
    case ShapeKind::BufferStridedShape: return shape.get_if<BufferStridedShape>()->array_layout();
    case ShapeKind::ProjectionShape: return shape.get_if<ProjectionShape>()->to_buffer_shape().dims_and_strides();
    case ShapeKind::BufferShape: return shape.get_if<BufferShape>()->dims_and_strides();
    default: break;
  }
  const nd::Shape stored = shape.sizes();
  nd::Shape strides(stored.size(), 1);
  std::uint64_t step = 1;
  // Strides come from the stored sizes, but the sizes returned are the logical ones, so any
  // rounding room is stepped over. Stored [2, 4] gives strides [4, 1]; if the logical sizes are
  // [2, 3], the second row still starts at 4 and the last element of each row is never visited.
  for (std::size_t i = stored.size(); i-- > 0;) {
    strides[i] = step;
    step *= stored[i];  // wraps only for shapes no buffer can hold; views check their reach
  }
  return ArrayLayout{logical_sizes(shape), std::move(strides), 0};
}

}  // namespace halcyte
