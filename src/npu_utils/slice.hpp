#pragma once
// Stepped slicing of arrays into new storage, the lengths behind it, the
// index-list conversions of view layouts and the normalisation of slice
// bounds.
//
// Nothing here returns an error of its own: a broken precondition panics (an
// entry without an end, a step of 0, a bound outside its axis, a negative
// stride where unsigned strides are needed, an axis position out of range, a
// result with more elements or bytes than an array may hold, with the array
// library's text). Every routine is pure and may run on any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "nd/array.hpp"

namespace halcyte {

// The number of positions each entry of a stepped slice selects, in entry
// order: for start < end, d = end - start - 1 (wrapping), then d / step + 1
// (truncating division, wrapping addition), i.e. ceil((end - start) / step)
// for a positive step. An entry whose end is not above its start selects
// nothing and gives 0. Starts and ends are taken as they are (a negative
// value does not count from the end of an axis).
// Panics: an entry without an end ("called `Option::unwrap()` on a `None`
// value"), a step of 0 ("attempt to divide by zero"), a step of -1 with
// d = INT64_MIN ("attempt to divide with overflow").
nd::Shape stepped_slice_len(std::span<const nd::Slice> spec);

// True exactly when `spec` has four entries, all with an end, the steps of
// entries 0 to 2 above 0 and the step of entry 3 equal to 1: the cases the
// row-copying path of slice_with_step serves. Never fails.
bool check_4d_positive_steps(std::span<const nd::Slice> spec);

// A stepped selection of `source` (entry k of `spec` for axis k) as a new
// array with storage of its own.
//
// - When check_4d_positive_steps(spec) holds and the source is in standard
//   layout, the result is row-major with the lengths of stepped_slice_len,
//   and each selected innermost run is one block copy. Starts and ends are
//   positions (no counting from the end). When one of the ranges of axes 0
//   to 2 is empty the empty result is returned without further checks;
//   otherwise the source must have four axes and every entry must satisfy
//   0 <= start <= length and end <= length, else it panics
//   ("index out of range: ...").
// - Otherwise each axis of a view of the source is sliced with
//   ArrayView::slice_axis (negative bounds count from the end, an absent end
//   is the length, a negative step reverses) and the result is the view's
//   owned copy (to_owned: a selection that fills one block keeps its
//   strides). A spec with fewer entries than axes panics with the
//   index-out-of-bounds text; extra entries are ignored.
// Both paths give the same elements for a row-major source and a qualifying
// spec with positions inside the axes. The source is never changed.
template <nd::StorageType T>
nd::Array<T> slice_with_step(const nd::Array<T>& source, std::span<const nd::Slice> spec);

namespace slice_detail {
nd::AxisList<std::uint64_t> unsigned_strides(const nd::Strides& strides);
nd::Shape axis_lengths_at(const nd::Shape& shape, std::span<const std::uint64_t> axes);
nd::Strides axis_strides_at(const nd::Shape& shape, const nd::Strides& strides, std::span<const std::uint64_t> axes);
}  // namespace slice_detail

// The view's strides as unsigned values, in axis order (0 stays 0). A
// negative stride panics as a failed conversion ("called `Result::unwrap()`
// on an `Err` value: TryFromIntError(())").
template <nd::ViewLike V>
nd::AxisList<std::uint64_t> unsigned_strides(const V& view) {
  return slice_detail::unsigned_strides(view.strides());
}

// The view's lengths (or strides, with their sign) at the listed axis
// positions, in list order; a position may repeat or be left out. A position
// not below the rank panics "index out of bounds: the len is <rank> but the
// index is <position>".
template <nd::ViewLike V>
nd::Shape axis_lengths_at(const V& view, std::span<const std::uint64_t> axes) {
  return slice_detail::axis_lengths_at(view.shape(), axes);
}
template <nd::ViewLike V>
nd::Strides axis_strides_at(const V& view, std::span<const std::uint64_t> axes) {
  return slice_detail::axis_strides_at(view.shape(), view.strides(), axes);
}

// `start` and `end` (absent: 0 and `len`) resolved against an axis of `len`
// elements: a value below -len becomes 0, another negative one counts from
// the end, one above `len` becomes `len`. Returns (start, end) when start <
// end, otherwise (0, 0). `len` must not exceed INT64_MAX (panics otherwise).
std::pair<std::uint64_t, std::uint64_t> resolve_slice_bounds(std::optional<std::int64_t> start,
                                                             std::optional<std::int64_t> end, std::uint64_t len);

// The instances built in slice.cpp, per storage type; PREFIX is `extern` for
// the declarations here and empty for the definitions.
#define HALCYTE_SLICE_INSTANCES(PREFIX, T) \
  PREFIX template nd::Array<T> slice_with_step<T>(const nd::Array<T>&, std::span<const nd::Slice>);
#define HALCYTE_SLICE_EXTERN(T) HALCYTE_SLICE_INSTANCES(extern, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_SLICE_EXTERN)
#undef HALCYTE_SLICE_EXTERN

}  // namespace halcyte
