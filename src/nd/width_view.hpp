#pragma once
// A view of the same bytes as elements of another type of equal
// width, so routines that only move data are built once per width.

#include <cstdint>
#include <span>

#include "nd/array.hpp"

namespace halcyte::nd {

template <std::size_t Bytes>
struct WidthIntOf;
template <>
struct WidthIntOf<1> {
  using type = std::uint8_t;
};
template <>
struct WidthIntOf<2> {
  using type = std::uint16_t;
};
template <>
struct WidthIntOf<4> {
  using type = std::uint32_t;
};
template <>
struct WidthIntOf<8> {
  using type = std::uint64_t;
};
// The unsigned integer of the width of T.
template <typename T>
using width_int_t = typename WidthIntOf<sizeof(T)>::type;

template <typename W, typename T>
ArrayView<W> same_width_view(const ArrayView<T>& view) {
  static_assert(sizeof(W) == sizeof(T) && alignof(W) <= alignof(T));
  if (view.is_empty()) return ArrayView<W>::from_data(std::span<const W>(), view.shape());
  std::int64_t low = 0;
  std::int64_t high = 0;
  for (std::size_t axis = 0; axis < view.ndim(); ++axis) {
    const std::int64_t reach = view.strides()[axis] * static_cast<std::int64_t>(view.shape()[axis] - 1);
    (reach < 0 ? low : high) += reach;
  }
  const W* first = reinterpret_cast<const W*>(view.data()) + low;
  return ArrayView<W>::from_data(std::span<const W>(first, static_cast<std::size_t>(high - low + 1)), view.shape(),
                                 view.strides(), static_cast<std::uint64_t>(-low));
}

// The owned array's storage seen as elements of T; both types of one width.
template <typename T, typename W>
Array<T> same_width_array(Array<W>&& array) {
  static_assert(sizeof(W) == sizeof(T));
  if (array.storage() == nullptr) return Array<T>::zeros(array.shape());
  const std::uint64_t offset = array.offset();
  const Shape shape = array.shape();
  const Strides strides = array.strides();
  return Array<T>::from_storage(std::move(array).into_storage(), offset, shape, strides);
}

}  // namespace halcyte::nd
