// Reshaping and slicing of tensors.

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

void Tensor::reshape(TensorShape new_shape) {
  if (new_shape.storage_volume() != shape.storage_volume())
    throw TensorError(fmt::format("invalid new shape({}) for {}", display(new_shape), display(shape)));
  shape.reshape(std::move(new_shape));
}

void Tensor::append_broadcast_axis(std::uint64_t size, AxisTag tag) {
  StridedShape* strided = shape.get_if<StridedShape>();
  if (strided == nullptr) panic("not implemented");
  strided->append_broadcast_axis(size, std::move(tag));
}

std::vector<SliceSpec> slice_specs_to_sizes(std::uint64_t first, std::uint64_t last, const AxisSizeMap& sizes) {
  std::vector<SliceSpec> specs;
  const nd::Shape all = sizes.sizes();
  for (std::uint64_t p = first; p < last; ++p) {
    if (p >= all.size()) panic(std::string(UNWRAP_NONE));
    specs.push_back(SliceSpec{AxisIndex::from_usize(p), 0, all[p], 1});
  }
  return specs;
}

namespace {

// The kept elements of one axis as an array-library slice: s, s + k, ...,
// s + (n - 1) k, with s clamped to the last element.
nd::Slice stepped(const SliceSpec& spec, std::uint64_t length) {
  const std::uint64_t n = spec.len;
  if (n == 0) return nd::Slice(0, 0, 1);
  const std::uint64_t s = std::min(spec.start, length - 1);
  const std::int64_t k = spec.step;
  if (k == 0) panic(fmt::format("slice step 0 keeps {} elements of one position", n));
  // Elements off the axis are a caller's fault; the array library would
  // stop on them too, with a less telling message.
  const auto first = static_cast<std::int64_t>(s);
  const std::int64_t last = first + static_cast<std::int64_t>(n - 1) * k;
  if (last < 0 || static_cast<std::uint64_t>(last) >= length)
    panic(fmt::format("slice of {} elements from {} by {} leaves an axis of {}", n, s, k, length));
  if (k > 0) return nd::Slice(first, last + 1, k);
  return nd::Slice(last, first + 1, k);
}

}  // namespace

void Tensor::slice(std::span<const SliceSpec> specs) {
  if (StridedShape* strided = shape.get_if<StridedShape>()) {
    strided->slice_axes(specs);
    return;
  }
  const nd::Shape lengths = shape.logical_sizes();
  std::vector<nd::Slice> cuts(lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) cuts[i] = nd::Slice(0, static_cast<std::int64_t>(lengths[i]), 1);
  TensorShape next = shape;
  for (const SliceSpec& spec : specs) {
    const std::uint64_t axis = spec.axis.to_usize();
    check_index(axis, lengths.size());
    if (lengths[axis] < spec.len) throw TensorError("sliced size must be smaller or equal to original size");
    cuts[axis] = stepped(spec, lengths[axis]);
    next.index_mut(spec.axis) = spec.len;
  }

  visit_storage(element_type, [&]<typename T>() {
    // One copy: the kept elements go straight from the tensor's buffer (or
    // the unpacked 4-bit values) into the new storage.
    nd::Array<T> unpacked;
    nd::ArrayView<T> source;
    if (element_type.kind() == ElementKind::Int4) {
      unpacked = to_array<T>();
      source = unpacked.view();
    } else {
      source = array_view<T>();
    }
    for (std::size_t i = 0; i < cuts.size(); ++i) source = source.slice_axis(i, cuts[i]);

    if (element_type.kind() != ElementKind::Int4 && next.is_compact()) {
      nd::Array<T> kept = source.as_standard_layout();
      shape = std::move(next);
      buffer = Buffer();
      buffer = Buffer::from_array(std::move(kept));
      validate();
    } else {
      assign_array(source);
    }
  });
}

}  // namespace halcyte
