// Measures, strides, array layouts, positional accessors, size edits and
// kind access of `TensorShape`.

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_utils/align.hpp"

namespace halcyte {
namespace {

// An empty list gives 1, so a shape without axes counts as one element, and sizes {2, 3, 4} give
// 24. Each step goes through mul_or_panic, so an overflowing count does not come back as a small
// wrong number.
std::uint64_t product(std::span<const std::uint64_t> sizes) {
  std::uint64_t p = 1;
  for (const std::uint64_t s : sizes) p = mul_or_panic(p, s);
  return p;
}

std::uint64_t part_volume(const Projection& part) { return axes_volume(part.axes.span()); }

// The last axis gets stride 1 and each axis before it the product of the sizes behind it: {2, 3,
// 4} gives {12, 4, 1}.
nd::Shape row_major(std::span<const std::uint64_t> sizes) {
  nd::Shape strides(sizes.size(), 0);
  std::uint64_t step = 1;
  // Testing before the decrement lets the unsigned index reach 0 and stop there; with no axes the
  // body never runs.
  for (std::size_t i = sizes.size(); i-- > 0;) {
    strides[i] = step;
    // This also runs for the first axis, whose result no stride uses, so it wraps instead of
    // panicking. A zero size makes the strides before it 0: {2, 0, 4} gives {0, 4, 1}.
    step = wrapping_mul(step, sizes[i]);
  }
  return strides;
}

// The reach of a strided view: the element past the farthest one it
// addresses, in wrapping arithmetic as the signed strides allow.
std::uint64_t strided_storage_volume(const StridedShape& shape) {
  // The 1 counts the element at the offset itself. With offset 2 and axes of size 3 stride 4 and
  // size 2 stride 1, the reach is 3 + 8 + 1 = 12.
  std::uint64_t reach = shape.offset + 1;
  for (const auto& axis : shape.axes) {
    // An empty axis means no element is addressed, so the offset no longer counts. Returning here
    // also keeps size - 1 from wrapping below.
    if (axis.size == 0) return 0;
    reach += (axis.size - 1) * static_cast<std::uint64_t>(axis.stride);
  }
  return reach;
}

template <typename K>
const K& record_or_throw(const TensorShape& shape, std::string_view ending) {
  // The reference points into the shape's own record, so it must not outlive the shape or a change
  // of its kind. The text form is built only on failure.
  if (const K* record = shape.get_if<K>()) return *record;
  throw TensorShapeError(fmt::format("tensor shape({}){}", display(shape), ending));
}

}  // namespace

// The projection form supplies the plain Projection parts that this record stores. It is a local
// temporary, so its parts can be moved out.
BufferStridedShape BufferStridedShape::from_buffer_shape(BufferShape shape) {
  ProjectionShape layout = shape.to_projection_shape();
  return BufferStridedShape{std::move(layout.partitioning_shape), std::move(layout.in_slice_shape),
                            std::move(layout.tail_shape), layout.tail_shape_alignment};
}

std::uint64_t TensorShape::volume() const {
  // A wrapped scalar is one element by definition here, so its axes are not consulted.
  if (is<WrappedScalarShape>()) return 1;
  if (is<DynamicShape>()) return product(sizes());
  // The common kinds multiply their stored sizes directly: the positional
  // walk below pays a kind dispatch per axis, and buffer checks on hot paths
  // measure shapes this way.
  if (const auto* unlabeled = get_if<UnlabeledShape>()) return product(unlabeled->sizes);
  if (const auto* labeled = get_if<LabeledShape>()) return labeled->axis_size_map.volume();
  std::uint64_t p = 1;
  for (std::uint64_t i = 0, n = ndim(); i < n; ++i) p = mul_or_panic(p, index(AxisIndex::from_usize(i)));
  return p;
}

// Kinds not named here fall back to volume(), which makes is_compact() true for them. A kind whose
// storage holds padding or gaps therefore needs its own branch.
std::uint64_t TensorShape::storage_volume() const {
  // Dense without padding, and the kind buffer checks meet most: asked first.
  if (const auto* unlabeled = get_if<UnlabeledShape>()) return product(unlabeled->sizes);
  if (is<LoweredActivationShape>()) return product(sizes());
  if (const auto* projection = get_if<ProjectionShape>()) return projection->to_buffer_shape().storage_volume();
  if (const auto* buffer = get_if<BufferShape>()) return buffer->storage_volume();
  if (const auto* buffer_strided = get_if<BufferStridedShape>()) return buffer_strided->storage_volume();
  if (const auto* strided = get_if<StridedShape>()) return strided_storage_volume(*strided);
  return volume();
}

// Counts the elements of one slice, leaving out the partitioning axes. Kinds without a branch give
// nullopt, among them BufferStridedShape, although it carries a tail alignment.
std::optional<std::uint64_t> TensorShape::aligned_volume() const {
  if (const auto* lowered = get_if<LoweredActivationShape>()) {
    const nd::Shape all = sizes();
    // With no axis left behind the partitioning ones the product is the empty one, 1. The early
    // return also keeps subspan from being given an offset past the end.
    if (lowered->partition_ndim >= all.size()) return 1;
    return product(all.span().subspan(lowered->partition_ndim));
  }
  // Only the tail is padded, and as a whole rather than axis by axis: an in-slice volume of 6 and
  // a tail of 10 aligned to 8 give 6 * 16 = 96.
  if (const auto* projection = get_if<ProjectionShape>())
    return mul_or_panic(part_volume(projection->in_slice_shape),
                        align_up(part_volume(projection->tail_shape), projection->tail_shape_alignment));
  if (const auto* buffer = get_if<BufferShape>()) return buffer->slice_volume();
  return std::nullopt;
}

// Based on storage rather than logical volume, so padding and the offset of a strided view are
// paid for in bytes too.
std::uint64_t TensorShape::size_in_bytes(const ElementType& type) const {
  return type.bytes_for_elements(storage_volume());
}

// Compares counts only and says nothing about axis order: a strided view of sizes {2, 3} with
// strides {1, 2} and offset 0 reaches 6 elements and is compact. The same view at offset 1 reaches
// 7 and is not.
bool TensorShape::is_compact() const { return volume() == storage_volume(); }

nd::Shape TensorShape::strides() const {
  if (const auto* strided = get_if<StridedShape>()) return strided->unsigned_strides();
  if (const auto* projection = get_if<ProjectionShape>())
    return BufferStridedShape::from_buffer_shape(projection->to_buffer_shape()).strides();
  return row_major(sizes());
}

// Builds the full stride list on each call, so a loop over the axes does better to call strides()
// once. An index past the last axis gives nullopt, not a panic.
std::optional<std::uint64_t> TensorShape::stride(AxisIndex i) const {
  const nd::Shape all = strides();
  if (i.to_usize() >= all.size()) return std::nullopt;
  return all[i.to_usize()];
}

std::uint64_t TensorShape::partitioning_ndim() const {
  if (is<TaggedShape>() || is<StridedShape>()) return 0;
  if (const auto* projection = get_if<ProjectionShape>()) return projection->partitioning_shape.axes.size();
  if (const auto* buffer = get_if<BufferShape>()) return buffer->partitioning_shape.ndim();
  panic("not implemented");
}

// Also known as sizes_expanded_to_ndim.
nd::Shape TensorShape::sizes_expanded_to(std::uint64_t rank, bool leading) const {
  // Sizes {5, 7} expanded to rank 4 become {1, 1, 5, 7} when leading and {5, 1, 1, 7} otherwise. A
  // rank at or below the current one leaves the sizes as they are.
  nd::Shape out = sizes();
  // Behind the first axis needs a first axis; without one the 1s go in front.
  const std::size_t at = leading || out.empty() ? 0 : 1;
  while (out.size() < rank) out.insert(at, 1);
  return out;
}

std::optional<std::uint64_t> TensorShape::alignment() const {
  if (const auto* lowered = get_if<LoweredActivationShape>()) return lowered->last_dim_alignment;
  if (const auto* projection = get_if<ProjectionShape>()) return projection->tail_shape_alignment;
  if (const auto* buffer = get_if<BufferShape>()) return buffer->tail_shape_alignment;
  if (const auto* buffer_strided = get_if<BufferStridedShape>()) return buffer_strided->tail_shape_alignment;
  return std::nullopt;
}

// The pairs are copies, so changing them does not change the shape, and later edits of the shape
// do not show in them.
std::vector<std::pair<AxisIndex, std::uint64_t>> TensorShape::iter() const {
  std::vector<std::pair<AxisIndex, std::uint64_t>> out;
  for (std::uint64_t i = 0, n = ndim(); i < n; ++i) {
    const AxisIndex at = AxisIndex::from_usize(i);
    out.emplace_back(at, index(at));
  }
  return out;
}

std::uint64_t TensorShape::size_from_back(AxisIndex i) const {
  // Position 0 is the last axis: at rank 3, i = 0 maps to 2 and i = 2 to 0. An i at or past the
  // rank wraps the unsigned subtraction to a huge position, so one upper bound check is enough.
  const AxisIndex at = AxisIndex::from_usize(ndim() - 1 - i.to_usize());
  const nd::Shape all = sizes();
  if (at.to_usize() >= all.size()) panic_index_out_of_bounds(all.size(), at.to_usize());
  return all[at.to_usize()];
}

AxisLabel TensorShape::label_at(AxisIndex i) const { return axis_map()[i.to_usize()]; }

// The shape must have at least one axis, since ndim() - 1 is unsigned and has no value for "none".
AxisLabel TensorShape::last_axis_label() const { return axis_map()[ndim() - 1]; }

std::vector<AxisSizeEntry> TensorShape::axis_entries() const {
  const AxisSizeMap& map = axis_size_map();
  return {map.begin(), map.end()};
}

// The count is checked before the first write, so a mismatch leaves the shape untouched. Sizes are
// written in place by position, and the kind stays the same.
void TensorShape::set_sizes(std::span<const std::uint64_t> new_sizes) {
  const std::uint64_t n = ndim();
  if (new_sizes.size() != n)
    throw TensorShapeError(fmt::format("invalid new sizes: self.ndim() ({}) != sizes.len() ({})", n, new_sizes.size()));
  for (std::uint64_t i = 0; i < n; ++i) index_mut(AxisIndex::from_usize(i)) = new_sizes[i];
}

// What must match is the storage volume, not the rank, kind or logical volume: an unlabeled {2, 6}
// may become {3, 4}, both 12. The check comes before the assignment, so a refused shape changes
// nothing.
void TensorShape::reshape(TensorShape shape) {
  if (shape.storage_volume() != storage_volume())
    throw TensorShapeError(fmt::format("invalid new shape({}) for {}", display(shape), display(*this)));
  *this = std::move(shape);
}

void TensorShape::set_base_offset(std::int64_t offset) {
  auto* strided = get_if<StridedShape>();
  if (strided == nullptr) throw TensorShapeError("set_base_offset only works for StridedShape");
  // The record keeps offsets unsigned; a negative one would address before
  // the buffer.
  if (offset < 0) panic(fmt::format("negative base offset {} of a StridedShape", offset));
  // The offset counts elements, so raising it from 2 to 5 raises storage_volume() by 3 unless an
  // axis is empty.
  strided->offset = static_cast<std::uint64_t>(offset);
}

ArrayLayout TensorShape::aligned_array_layout() const {
  if (is<StridedShape>())
    throw TensorShapeError("StridedShape does not support alinged stride shape for now. Consider to support this.");
  if (is<ProjectionShape>()) throw TensorShapeError("ProjectionShape does not support aligned stride shape.");
  // The strides are left empty here, unlike the fallback of array_layout(), which fills them in
  // row-major order.
  return ArrayLayout{sizes(), {}, 0};
}

// The result is a BufferShape despite the method's name. A buffer comes back as a copy, so editing
// it leaves this shape alone.
std::optional<BufferShape> TensorShape::to_projection_shape() const {
  if (const auto* lowered = get_if<LoweredActivationShape>()) return lowered->to_buffer_shape();
  if (const auto* projection = get_if<ProjectionShape>()) return projection->to_buffer_shape();
  if (const auto* buffer = get_if<BufferShape>()) return *buffer;
  return std::nullopt;
}

nd::Shape TensorShape::logical_sizes() const {
  if (const auto* lowered = get_if<LoweredActivationShape>()) {
    nd::Shape out;
    for (const auto& entry : lowered->axis_size_map) out.push_back(entry.size);
    return out;
  }
  // Joins partitioning, in-slice and tail sizes in that order and ignores the tail alignment:
  // parts {4}, {2, 3} and {10} give {4, 2, 3, 10} even when the tail is aligned to 16. The generic
  // parameter serves both records, which share these member names.
  const auto all_axes = [](const auto& three_parts) {
    nd::Shape out;
    for (const Projection* part :
         {&three_parts.partitioning_shape, &three_parts.in_slice_shape, &three_parts.tail_shape})
      for (const auto& axis : part->axes) out.push_back(axis.size);
    return out;
  };
  if (const auto* projection = get_if<ProjectionShape>()) return all_axes(*projection);
  if (const auto* buffer_strided = get_if<BufferStridedShape>()) return all_axes(*buffer_strided);
  return sizes();
}

ArrayLayout TensorShape::array_layout() const {
  if (const auto* projection = get_if<ProjectionShape>()) return projection->to_buffer_shape().dims_and_strides();
  if (const auto* buffer = get_if<BufferShape>()) return buffer->dims_and_strides();
  if (const auto* buffer_strided = get_if<BufferStridedShape>()) return buffer_strided->array_layout();
  if (const auto* strided = get_if<StridedShape>()) {
    ArrayLayout layout{{}, strided->unsigned_strides(), strided->offset};
    for (const auto& axis : strided->axes) layout.sizes.push_back(axis.size);
    return layout;
  }
  // Sizes and strides come from different lists on purpose of layout: where logical_sizes() is {2,
  // 10} and sizes() is {2, 16}, the strides are {16, 1} and each row steps over 6 padding
  // elements.
  return ArrayLayout{logical_sizes(), row_major(sizes()), 0};
}

const LabeledShape& TensorShape::as_labeled() const {
  return record_or_throw<LabeledShape>(*this, " should be a labeled shape.");
}
const UnlabeledShape& TensorShape::as_unlabeled() const {
  // Asked first so that a dynamic shape gets its own message instead of the general one about the
  // wrong kind.
  if (is<DynamicShape>()) throw TensorShapeError("DynamicShape does not support as_unlabeled");
  return record_or_throw<UnlabeledShape>(*this, " should be an unlabeled shape.");
}
const LoweredActivationShape& TensorShape::as_lowered_activation() const {
  return record_or_throw<LoweredActivationShape>(*this, " should be a lowered activation.");
}
const LoweredFilterShape& TensorShape::as_lowered_filter() const {
  return record_or_throw<LoweredFilterShape>(*this, " should be a lowered filter.");
}
const LoweredBiasShape& TensorShape::as_lowered_bias() const {
  return record_or_throw<LoweredBiasShape>(*this, " should be a lowered bias.");
}
const LoweredTableShape& TensorShape::as_lowered_table() const {
  return record_or_throw<LoweredTableShape>(*this, " should be a lowered table.");
}
const ProjectionShape& TensorShape::as_projection() const {
  return record_or_throw<ProjectionShape>(*this, " should be a projection.");
}
// Reuses the kind check of the const accessor. The cast is legal because *this is not const here.
ProjectionShape& TensorShape::as_projection_mut() { return const_cast<ProjectionShape&>(as_projection()); }
const StridedShape& TensorShape::as_strided() const {
  return record_or_throw<StridedShape>(*this, " should be a strided.");
}
const BufferShape& TensorShape::as_buffer_shape() const {
  return record_or_throw<BufferShape>(*this, " should be a buffer shape.");
}
// Edits through this reference go straight to the record, past the checks of set_sizes() and
// reshape().
BufferShape& TensorShape::as_buffer_shape_mut() { return const_cast<BufferShape&>(as_buffer_shape()); }
const BufferStridedShape& TensorShape::as_buffer_strided() const {
  return record_or_throw<BufferStridedShape>(*this, " should be a buffer strided shape.");
}

}  // namespace halcyte
