/*
 * Lists the buffer positions of a strided layout's elements in logical order and uses that list to
 * scatter values into a tensor of another shape. A re-lay reads the source view into a dense
 * vector, gets the target's offsets, checked against the target's own buffer, and writes value i
 * at offset i. The element width alone selects the code path, and values are moved without
 * conversion.
 */
#include "tu_model/logical_layout.hpp"

#include <numeric>
#include <span>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "tu_model/error.hpp"

namespace halcyte {

// Goes from the innermost axis outward, step being the stride a dense layout has there. A size-1
// axis passes with any stride because its index stays 0: sizes {2, 1, 3} with strides {3, 99, 1}
// count as row-major.
bool row_major(const ArrayLayout& layout) {
  bool dense = true;
  for (std::size_t d = layout.sizes.size(), step = 1; d-- > 0;) {
    dense = dense && (layout.sizes[d] == 1 || layout.strides[d] == step);
    step *= layout.sizes[d];
  }
  return dense;
}

std::vector<std::uint64_t> logical_offsets(const ArrayLayout& layout) {
  std::uint64_t n = 1;
  for (const std::uint64_t s : layout.sizes) n = mul_or_panic(n, s);
  std::vector<std::uint64_t> out;
  if (n == 0) return out;
  out.resize(n);
  if (row_major(layout)) {
    std::iota(out.begin(), out.end(), layout.offset);
    return out;
  }
  // Clearing keeps the capacity that resize obtained, so the appends below do not reallocate.
  out.clear();
  std::vector<std::uint64_t> index(layout.sizes.size(), 0);
  for (std::uint64_t k = 0; k < n; ++k) {
    std::uint64_t at = layout.offset;
    for (std::size_t d = 0; d < index.size(); ++d) at += index[d] * layout.strides[d];
    out.push_back(at);
    // Advances the index like an odometer, innermost axis first. Sizes {2, 3}, strides {4, 1} and
    // offset 5 give 5, 6, 7, 9, 10, 11.
    for (std::size_t d = index.size(); d-- > 0;) {
      if (++index[d] < layout.sizes[d]) break;
      index[d] = 0;
    }
  }
  return out;
}

ArrayLayout checked_layout(const Tensor& t, std::size_t width) {
  ArrayLayout layout = t.shape.array_layout();
  const ShapeWithStride view{layout.sizes, layout.strides};
  // The views are built only for the buffer's range check and then dropped. A width other than 1,
  // 2 or 8 is checked as 4 bytes.
  switch (width) {
    case 1: (void)t.buffer.view<std::uint8_t>(view, layout.offset); break;
    case 2: (void)t.buffer.view<std::uint16_t>(view, layout.offset); break;
    case 8: (void)t.buffer.view<std::uint64_t>(view, layout.offset); break;
    default: (void)t.buffer.view<std::uint32_t>(view, layout.offset); break;
  }
  return layout;
}

std::vector<std::uint64_t> element_offsets(const Tensor& t, std::size_t width) {
  return logical_offsets(checked_layout(t, width));
}

Tensor relayout_logical(const Tensor& tensor, const BufferShape& shape) {
  const ElementType& type = tensor.element_type;
  const std::uint64_t bits = type.size_in_bits();
  // A 4-bit kind would give 0 from bits / 8, so it shares the byte case.
  switch (bits <= 8 ? 1 : bits / 8) {
    case 1: return new_tensor_from_view(shape, type, tensor.buffer_view<std::uint8_t>());
    case 2: return new_tensor_from_view(shape, type, tensor.buffer_view<std::int16_t>());
    case 8: return new_tensor_from_view(shape, type, tensor.buffer_view<std::int64_t>());
    default: return new_tensor_from_view(shape, type, tensor.buffer_view<std::int32_t>());
  }
}

template <typename T>
Tensor new_tensor_from_view(const BufferShape& shape, const ElementType& element_type, const nd::ArrayView<T>& view) {
  std::vector<T> logical = view.to_vec();
  Tensor t(shape, element_type);
  t.buffer = Buffer::from_vec(std::vector<T>(shape.storage_volume(), T{}));
  // The zero-filled storage must already be in place, since the offsets are checked against it.
  // Positions that no offset reaches, such as padding, stay zero.
  const std::vector<std::uint64_t> at = element_offsets(t, sizeof(T));
  if (at.size() != logical.size())
    throw TuModelError(
        fmt::format("ShapeError/IncompatibleShape: {} elements do not fill {}", logical.size(), display(shape)));
  std::span<T> out = t.buffer.as_mut_slice<T>();
  for (std::size_t i = 0; i < at.size(); ++i) out[at[i]] = logical[i];
  t.validate();
  return t;
}

template Tensor new_tensor_from_view<std::uint8_t>(const BufferShape&, const ElementType&,
                                                   const nd::ArrayView<std::uint8_t>&);
template Tensor new_tensor_from_view<std::int16_t>(const BufferShape&, const ElementType&,
                                                   const nd::ArrayView<std::int16_t>&);
template Tensor new_tensor_from_view<std::int32_t>(const BufferShape&, const ElementType&,
                                                   const nd::ArrayView<std::int32_t>&);
template Tensor new_tensor_from_view<std::int64_t>(const BufferShape&, const ElementType&,
                                                   const nd::ArrayView<std::int64_t>&);

}  // namespace halcyte
