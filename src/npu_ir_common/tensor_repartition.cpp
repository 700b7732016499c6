// Element moves between a projection's buffer layout and plain row-major
// data, and repartitioning between partitioned layouts.
//
// The projection index map: original axis a (size n) is split over the
// projection axes carrying its label, outermost first, in mixed radix; each
// digit weighs that axis's stride in the buffer layout (partitions at powers
// of two, the tail aligned). Per original axis the offsets of all n indices
// are tabulated once, so an element's offset is a sum of table entries, and
// runs that are contiguous on both sides move with one memcpy.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "nd/array.hpp"
#include "nd/kernels.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_ir_common/storage.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tensor_layout.hpp"

namespace halcyte {

namespace {

struct IndexMap {
  std::vector<std::uint64_t> sizes;               // of the original axes
  std::vector<std::vector<std::int64_t>> tables;  // per axis: offset of each index
};

const ProjectionShape& projection_of(const TensorShape& shape) {
  const ProjectionShape* p = shape.get_if<ProjectionShape>();
  if (p == nullptr) throw TensorError(fmt::format("tensor shape({}) should be a projection.", shape));
  return *p;
}

IndexMap projection_index_map(const ProjectionShape& projection, std::span<const AxisTagSize> original) {
  const ArrayLayout layout = projection.to_buffer_shape().dims_and_strides();
  std::vector<const AxisTagSizeStride*> axes;
  for (const Projection* part : {&projection.partitioning_shape, &projection.in_slice_shape, &projection.tail_shape})
    for (const AxisTagSizeStride& a : part->axes) axes.push_back(&a);
  IndexMap map;
  for (const AxisTagSize& o : original) {
    // The projection axes of this label, innermost first, with their buffer strides.
    std::vector<std::pair<std::uint64_t, std::int64_t>> digits;
    for (std::size_t k = axes.size(); k-- > 0;)
      if (!o.tag.is_none() && !axes[k]->tag.is_none() && axes[k]->tag.label_str() == o.tag.label_str())
        digits.emplace_back(axes[k]->size, static_cast<std::int64_t>(layout.strides[k]));
    // The original sizes come from the model: an index past what the
    // projection's axes of its label hold would leave the layout, and the
    // tables and the dense side are sized by them. Refused before either is
    // made. An axis of a label the projection lacks repeats the data.
    if (!digits.empty()) {
      std::uint64_t capacity = 1;
      for (const auto& [size, stride] : digits)
        if (__builtin_mul_overflow(capacity, size, &capacity)) capacity = UINT64_MAX;
      if (o.size > capacity)
        throw TensorError(fmt::format("original axis {} of {} is more than the {} the axes of that label hold in {}",
                                      o.tag.label_str(), o.size, capacity, display(projection)));
    }
    std::vector<std::int64_t> table(o.size, 0);
    for (std::uint64_t i = 0; i < o.size; ++i) {
      std::uint64_t rest = i;
      std::int64_t offset = 0;
      for (std::size_t d = 0; d < digits.size(); ++d) {
        const bool outermost = d + 1 == digits.size();
        const std::uint64_t digit = outermost || digits[d].first == 0 ? rest : rest % digits[d].first;
        offset += static_cast<std::int64_t>(digit) * digits[d].second;
        if (!outermost && digits[d].first != 0) rest /= digits[d].first;
      }
      table[i] = offset;
    }
    map.sizes.push_back(o.size);
    map.tables.push_back(std::move(table));
  }
  return map;
}

// When every axis's offsets grow by a fixed step, the projection side is a
// strided array view and the move is an array copy (tiled where it
// transposes); the steps, or nothing.
std::optional<nd::Strides> affine_steps(const IndexMap& map) {
  nd::Strides steps;
  for (const std::vector<std::int64_t>& table : map.tables) {
    const std::int64_t step = table.size() > 1 ? table[1] - table[0] : 0;
    if (table.empty() || table[0] != 0 || step < 0) return std::nullopt;
    for (std::size_t i = 0; i < table.size(); ++i)
      if (table[i] != static_cast<std::int64_t>(i) * step) return std::nullopt;
    steps.push_back(step);
  }
  return steps;
}

template <typename C>
void move_strided(const nd::Shape& shape, const nd::Strides& steps, std::byte* projection,
                  std::uint64_t projection_bytes, std::byte* dense, bool scatter) {
  const std::span<C> p{reinterpret_cast<C*>(projection), static_cast<std::size_t>(projection_bytes / sizeof(C))};
  const std::span<C> d{reinterpret_cast<C*>(dense), static_cast<std::size_t>(nd::checked_len(shape))};
  // from_data checks that the strided side stays inside the buffer.
  const nd::ArrayViewMut<C> strided = nd::ArrayViewMut<C>::from_data(p, shape, steps, 0);
  const nd::ArrayViewMut<C> row_major = nd::ArrayViewMut<C>::from_data(d, shape);
  if (scatter)
    strided.assign(row_major);
  else
    row_major.assign(strided);
}

// One strided layout into another over the same shape.
template <typename C>
void copy_strided(const nd::Shape& shape, const nd::Strides& from_steps, const std::byte* from,
                  std::uint64_t from_bytes, const nd::Strides& to_steps, std::byte* to, std::uint64_t to_bytes) {
  const std::span<const C> f{reinterpret_cast<const C*>(from), static_cast<std::size_t>(from_bytes / sizeof(C))};
  const std::span<C> t{reinterpret_cast<C*>(to), static_cast<std::size_t>(to_bytes / sizeof(C))};
  nd::ArrayViewMut<C>::from_data(t, shape, to_steps, 0).assign(nd::ArrayView<C>::from_data(f, shape, from_steps, 0));
}

// Moves element k of the dense side to/from the projection offset of the
// k-th multi-index. `scatter`: dense -> projection.
void move_through_map(const IndexMap& map, std::size_t width, std::byte* projection, std::uint64_t projection_bytes,
                      std::byte* dense, bool scatter) {
  std::uint64_t total = 1;
  for (std::uint64_t s : map.sizes) total *= s;
  if (total == 0) return;
  if (const std::optional<nd::Strides> steps = affine_steps(map)) {
    const nd::Shape shape(map.sizes);
    nd::by_width(width, [&]<std::size_t W>() {
      move_strided<typename nd::Carrier<W>::type>(shape, *steps, projection, projection_bytes, dense, scatter);
    });
    return;
  }
  const std::size_t n = map.sizes.size();
  const std::uint64_t inner = n == 0 ? 1 : map.sizes.back();
  static const std::vector<std::int64_t> SCALAR{0};
  const std::vector<std::int64_t>& last = n == 0 ? SCALAR : map.tables.back();
  // Runs of the innermost axis whose offsets go up by one.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // (first index, length)
  for (std::uint64_t i = 0; i < inner;) {
    std::uint64_t j = i + 1;
    while (j < inner && last[j] == last[j - 1] + 1) ++j;
    runs.emplace_back(i, j - i);
    i = j;
  }
  std::vector<std::uint64_t> index(n == 0 ? 0 : n - 1, 0);
  std::int64_t base = 0;
  for (std::size_t a = 0; a + 1 < n; ++a) base += map.tables[a][0];
  std::uint64_t k = 0;
  for (;;) {
    for (const auto& [first, len] : runs) {
      const std::int64_t p = base + last[first];
      const std::uint64_t bytes = len * width;
      if (p < 0 || static_cast<std::uint64_t>(p) * width + bytes > projection_bytes)
        panic(fmt::format("element offset {} outside the buffer of {} bytes", p, projection_bytes));
      std::byte* at = projection + static_cast<std::uint64_t>(p) * width;
      std::byte* d = dense + (k + first) * width;
      if (scatter)
        std::memcpy(at, d, bytes);
      else
        std::memcpy(d, at, bytes);
    }
    k += inner;
    std::size_t a = index.size();
    for (;;) {
      if (a == 0) return;
      --a;
      base -= map.tables[a][index[a]];
      if (++index[a] < map.sizes[a]) {
        base += map.tables[a][index[a]];
        break;
      }
      index[a] = 0;
      base += map.tables[a][0];
    }
  }
}

std::string label_of(const AxisTag& tag, const BufferShape& shape) {
  if (tag.is_none()) throw TensorError(fmt::format("every axis of {} should carry a label", display(shape)));
  return std::string(tag.label_str());
}

}  // namespace

void Tensor::lower_buffer(std::span<const AxisTagSize> original, const Buffer& source) {
  if (buffer.size() == 0) buffer = BufferMemory::allocate(size_in_bytes());
  const std::size_t width = element_type.size_in_bytes();
  const IndexMap map = projection_index_map(projection_of(shape), original);
  std::uint64_t total = width;
  for (std::uint64_t s : map.sizes) total *= s;
  if (total > source.size()) panic(fmt::format("source of {} bytes holds less than {} bytes", source.size(), total));
  const std::span<std::byte> out = buffer.as_bytes_mut();
  move_through_map(map, width, out.data(), out.size(), const_cast<std::byte*>(source.as_bytes().data()), true);
}

Buffer Tensor::unlower_buffer(std::span<const AxisTagSize> original) const {
  const std::size_t width = element_type.size_in_bytes();
  const IndexMap map = projection_index_map(projection_of(shape), original);
  std::uint64_t total = width;
  for (std::uint64_t s : map.sizes) total *= s;
  // Every byte is written below.
  Buffer dense(nd::Memory::allocate_for_overwrite(total), total);
  const std::span<const std::byte> in = buffer.as_bytes();
  // Only read through the pointer: the gather direction never writes it.
  move_through_map(map, width, const_cast<std::byte*>(in.data()), in.size(), dense.as_bytes_mut().data(), false);
  return dense;
}

void Tensor::to_shape(const TensorShape& layout, const Buffer& source) {
  if (buffer.size() == 0) buffer = BufferMemory::allocate(size_in_bytes());
  if (shape.volume() != layout.volume()) throw TensorError("Given shape's length should match with self's length");
  visit_storage(element_type, [&]<typename T>() {
    const nd::ArrayViewMut<T> out = array_view_mut<T>();
    const ArrayLayout from = layout.array_layout();
    const nd::ArrayView<T> in = source.view<T>(ShapeWithStride{from.sizes, from.strides}, from.offset);
    if (in.shape() != out.shape() && !in.broadcast(out.shape()))
      throw TensorError(fmt::format("cannot broadcast a source of shape {} to {}", in.shape(), out.shape()));
    out.assign(in);
  });
}

void Tensor::repartition_lowered_activation(const LoweredActivationShape& target) {
  const LabeledShape from = shape.as_lowered_activation().to_labeled();
  const LabeledShape to = target.to_labeled();
  // Different axis counts would trip the minimum's assertion; they are bad input here.
  if (from.axis_size_map.len() != to.axis_size_map.len()) throw TensorShapeError("invalid axis match");
  const LabeledShape common = LabeledShape::min_shape(from, to);
  // A failure halfway must not leave the data in the common layout.
  const TensorShape saved_shape = shape;
  const Buffer saved_buffer = buffer;
  try {
    unlower_activation(common);
    lower_activation(target);
  } catch (...) {
    shape = saved_shape;
    buffer = saved_buffer;
    throw;
  }
}

void Tensor::repartition(const TensorShape& target) {
  if (shape.is_lowered_activation() && target.is_lowered_activation()) {
    repartition_lowered_activation(target.as_lowered_activation());
    return;
  }
  const std::optional<BufferShape> source_form = shape.to_projection_shape();
  if (!source_form) throw TensorError(fmt::format("input_shape({}) should be convertible to buffer shape", shape));
  BufferShape source = source_form->without_unit_axes();
  const std::optional<BufferShape> target_form = target.to_projection_shape();
  if (!target_form) throw TensorError(fmt::format("output_shape({}) should be convertible to buffer shape", target));
  const BufferShape goal = target_form->without_unit_axes();
  shape = TensorShape(source);

  if (global_config().architecture_kind().is_ostraval()) {
    std::vector<std::string> source_labels;
    for (const TaggedShape* part : {&source.partitioning_shape, &source.in_slice_shape, &source.tail_shape})
      for (const AxisTagSize& a : *part) source_labels.push_back(label_of(a.tag, source));
    for (const TaggedShape* part : {&goal.partitioning_shape, &goal.in_slice_shape, &goal.tail_shape})
      for (const AxisTagSize& a : *part) {
        if (std::find(source_labels.begin(), source_labels.end(), label_of(a.tag, goal)) != source_labels.end())
          continue;
        TaggedAxes in_slice = source.in_slice_shape.axes();
        in_slice.insert(0, AxisTagSize{a.tag, 1});
        source.in_slice_shape = TaggedShape(std::move(in_slice));
        reshape(TensorShape(source));
        tile_along_axis(AxisIndex::from_usize(source.partitioning_shape.ndim()), a.size);
        TaggedAxes grown = source.in_slice_shape.axes();
        grown.data()[0].size = a.size;
        source.in_slice_shape = TaggedShape(std::move(grown));
      }
  }

  const ProjectionShape from = ProjectionShape::from_buffer_shape(source);
  ProjectionShape to = ProjectionShape::from_buffer_shape(goal);
  reshape(TensorShape(from));
  const TaggedAxes common = ProjectionShape::common_logical_axes(from, to);
  // Zero-filled: the rounding room of the new layout holds no stale bytes.
  Buffer fresh = BufferMemory::allocate(buffer_bytes(element_type, TensorShape(to).storage_volume()));
  const std::optional<nd::Strides> from_steps = affine_steps(projection_index_map(from, common.span()));
  const std::optional<nd::Strides> to_steps = affine_steps(projection_index_map(to, common.span()));
  const bool packed = element_type.kind() == ElementKind::Int4 || element_type.kind() == ElementKind::RawInt4;
  if (from_steps && to_steps && !packed) {
    // Both sides are strided views: one copy instead of out and back in.
    nd::Shape sizes;
    for (const AxisTagSize& a : common) sizes.push_back(a.size);
    const std::span<const std::byte> in = buffer.as_bytes();
    const std::span<std::byte> out = fresh.as_bytes_mut();
    nd::by_width(element_type.size_in_bytes(), [&]<std::size_t W>() {
      copy_strided<typename nd::Carrier<W>::type>(sizes, *from_steps, in.data(), in.size(), *to_steps, out.data(),
                                                  out.size());
    });
    buffer = std::move(fresh);
    shape = TensorShape(std::move(to));
    return;
  }
  const Buffer dense = unlower_buffer(common.span());
  buffer = std::move(fresh);
  shape = TensorShape(std::move(to));
  lower_buffer(common.span(), dense);
}

}  // namespace halcyte
