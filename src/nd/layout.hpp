#pragma once
// Layout rules of n-dimensional arrays: element counts, row-major strides, the
// standard-layout and contiguity tests, and the shape/stride rewrites behind
// the view operations of array.hpp. Everything here is independent of the
// element type.
//
// Throws `ShapeError` where a shape, strides or data can come from outside
// (too many elements, a view that does not fit its data, a reshape that does
// not fit); panics on our own misuse (an axis out of range, a slice step of 0).

#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>

#include "base/error.hpp"
#include "nd/dims.hpp"

namespace halcyte::nd {

class ShapeError : public Error {
 public:
  explicit ShapeError(std::string message, std::source_location where = std::source_location::current())
      : Error(std::move(message), where) {}
};

// One axis of a slice: start, optional end (exclusive; absent means the
// length) and step. Negative start and end count from the end of the axis.
struct Slice {
  constexpr Slice() = default;
  constexpr Slice(std::int64_t start, std::optional<std::int64_t> end = std::nullopt, std::int64_t step = 1)
      : start(start), end(end), step(step) {}

  std::int64_t start = 0;
  std::optional<std::int64_t> end;
  std::int64_t step = 1;
};

// The number of elements: 0 when an axis has length 0. Throws ShapeError when
// the product of the non-zero lengths exceeds the largest signed 64-bit value.
std::uint64_t checked_len(const Shape& shape);

// checked_len, and the byte size for elements of `width` bytes; throws
// ShapeError when it exceeds Memory::MAX_CAPACITY.
std::uint64_t checked_byte_len(const Shape& shape, std::size_t width);

// Row-major strides: the last axis has stride 1, each other axis the product
// of the lengths after it.
Strides standard_strides(const Shape& shape);

// Row-major without gaps: an array with an axis of length 0 passes; otherwise,
// from the last axis to the first, every axis of length other than 1 has
// exactly the product of the lengths after it as its stride. Axes of length 1
// are not compared.
bool is_standard_layout(const Shape& shape, const Strides& strides);

// The elements fill one block of len() consecutive elements, in any order of
// the axes and with strides of either sign (an empty array passes). Axes of
// length 1 are not compared.
bool is_contiguous(const Shape& shape, const Strides& strides);

namespace detail {

// Product of the lengths of a layout already known to be valid.
std::uint64_t len_of(const Shape& shape) noexcept;

// Element offsets of the lowest and highest reachable element relative to the
// first one (index 0 on every axis), for a non-empty, valid layout.
std::int64_t min_offset(const Shape& shape, const Strides& strides) noexcept;
std::int64_t max_offset(const Shape& shape, const Strides& strides) noexcept;

// Throws ShapeError unless every element reachable from `offset` through
// `shape` and `strides` lies within [0, data_len), and the rank of both lists
// agrees. An empty view needs only offset <= data_len.
void check_view_bounds(const Shape& shape, const Strides& strides, std::uint64_t offset, std::uint64_t data_len);

// Throws ShapeError when two indices of the layout can reach the same element
// (tested by the sufficient rule: sorted by |stride|, each axis steps over
// everything the smaller ones reach).
void check_no_overlap(const Shape& shape, const Strides& strides);

// The view rewrites: each changes the lists in place and returns how far, in
// elements, the first element moves.
std::int64_t slice_axis(Shape& shape, Strides& strides, std::size_t axis, const Slice& slice);
std::int64_t index_axis(Shape& shape, Strides& strides, std::size_t axis, std::uint64_t index, bool keep_axis);
void permute_axes(Shape& shape, Strides& strides, std::span<const std::size_t> axes);
void reverse_axes(Shape& shape, Strides& strides) noexcept;
void insert_axis(Shape& shape, Strides& strides, std::size_t pos, std::uint64_t len);
bool broadcast_strides(const Shape& from, const Strides& strides, const Shape& to, Strides& out);
void check_reshape(const Shape& from, const Strides& strides, const Shape& to);

// The panic of an element access whose index has the wrong rank or a
// component out of range.
[[noreturn]] void panic_bad_index(std::span<const std::uint64_t> index, const Shape& shape);

// Axes of length 1 dropped, and neighbours that are contiguous for every
// operand (stride of the outer = stride of the inner times its length) merged
// into one, so the iteration order stays row-major. Every stride list has the
// rank of `shape`. Returns false when there are no elements.
bool plan_lanes(Shape& shape, std::span<Strides> strides);

}  // namespace detail
}  // namespace halcyte::nd
