#pragma once
// Axis rewrites of array views in place: a broadcast axis inserted, the axes
// permuted, one axis removed. Each changes only the view's shape and strides;
// the element at index 0 stays where it was and no element is read, written
// or copied. The caller holds the view exclusively for the call; nothing else
// is shared, so any thread may call them.
//
// Failures are broken preconditions and panic; see each routine.

#include <cstdint>
#include <span>

#include "nd/array.hpp"

namespace halcyte {

// A new axis of `len` elements and stride 0 at `pos`: the old axes from `pos`
// on move up by one, and every index along the new axis reaches the same
// elements. Any length is accepted, 0 included.
// Panics, in this order: a negative stride anywhere in the view (failed
// conversion, "called `Result::unwrap()` on an `Err` value:
// TryFromIntError(())"); pos > ndim ("insertion index (is P) should be <= len
// (is N)"); a new element count above INT64_MAX ("shape [..] has more than
// 9223372036854775807 elements").
template <nd::StorageType T>
void insert_broadcast_axis(nd::ArrayView<T>& view, std::uint64_t pos, std::uint64_t len);

// Axis i of the result is axis indices[i] of the view: lengths and strides
// (of either sign, or 0) move along unchanged.
// Panics: an index not below ndim ("index out of bounds: the len is N but the
// index is I", the first such index in list order); a list that is not a
// permutation of 0..ndim-1 (a repeated or missing axis, or a list of another
// length), since such a view could reach outside its data.
template <nd::StorageType T>
void permute_view_axes(nd::ArrayView<T>& view, std::span<const std::uint64_t> indices);
template <nd::StorageType T>
void permute_view_axes(nd::ArrayViewMut<T>& view, std::span<const std::uint64_t> indices);

// Removes `axis`: the view becomes its first slice along that axis (nothing
// is lost when the axis has length 1 or stride 0).
// Panics, in this order: a negative stride anywhere (failed conversion, as
// above); axis >= ndim ("removal index (is P) should be < len (is N)"); an
// axis of length 0, which has no first slice.
template <nd::StorageType T>
void remove_view_axis(nd::ArrayView<T>& view, std::uint64_t axis);
template <nd::StorageType T>
void remove_view_axis(nd::ArrayViewMut<T>& view, std::uint64_t axis);

// The instances built in view_axes.cpp, per storage type; PREFIX is `extern`
// for the declarations here and empty for the definitions.
#define HALCYTE_VIEW_AXES_INSTANCES(PREFIX, T)                                                     \
  PREFIX template void insert_broadcast_axis<T>(nd::ArrayView<T>&, std::uint64_t, std::uint64_t);  \
  PREFIX template void permute_view_axes<T>(nd::ArrayView<T>&, std::span<const std::uint64_t>);    \
  PREFIX template void permute_view_axes<T>(nd::ArrayViewMut<T>&, std::span<const std::uint64_t>); \
  PREFIX template void remove_view_axis<T>(nd::ArrayView<T>&, std::uint64_t);                      \
  PREFIX template void remove_view_axis<T>(nd::ArrayViewMut<T>&, std::uint64_t);
#define HALCYTE_VIEW_AXES_EXTERN(T) HALCYTE_VIEW_AXES_INSTANCES(extern, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_VIEW_AXES_EXTERN)
#undef HALCYTE_VIEW_AXES_EXTERN

}  // namespace halcyte
