/*
 * Computes how element indices map to offsets in a flat block, and rewrites shape and stride lists
 * so that views need no copying. Shapes first go through checked_len, which bounds the product of
 * the non-zero lengths; later code relies on that bound to multiply and cast without testing
 * again. Two checks judge strides given from outside: one that all offsets lie inside the data,
 * one that no two indices meet. The view rewrites then edit the lists in place, and those that
 * shift the first element return the shift, which the caller adds to its own offset. Nothing here
 * touches element bytes or keeps state between calls.
 */
#include "nd/layout.hpp"

#include <array>
#include <limits>
#include <utility>  // base/checked.hpp uses std::in_range without including it

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "nd/memory.hpp"

namespace halcyte::nd {

namespace {

constexpr std::uint64_t MAX_LEN = std::numeric_limits<std::int64_t>::max();

// Negating the lowest int64 directly would overflow. Adding 1 first avoids that: for -2^63, -(v +
// 1) is 2^63 - 1, and the final 1 is added as unsigned.
std::uint64_t unsigned_abs(std::int64_t v) {
  return v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
}

// Axes of length > 1 by increasing |stride| (insertion sort: ranks are small).
AxisList<std::uint64_t> axes_by_abs_stride(const Shape& shape, const Strides& strides) {
  AxisList<std::uint64_t> order;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (shape.data()[k] <= 1) continue;
    // Only a strictly larger stride is passed, so axes with equal strides stay in axis order. The
    // list holds axis numbers, not strides.
    std::size_t pos = order.size();
    while (pos > 0 && unsigned_abs(strides.data()[order.data()[pos - 1]]) > unsigned_abs(strides.data()[k])) --pos;
    order.insert(pos, k);
  }
  return order;
}

}  // namespace

std::uint64_t checked_len(const Shape& shape) {
  // The product skips zeros so that an empty shape is held to the same limit: [0, 2^62, 4] throws
  // although it has no elements. Any partial product of an accepted shape therefore fits a signed
  // 64-bit value, in whatever order it is formed.
  std::uint64_t nonzero = 1;
  bool empty = false;
  for (std::uint64_t len : shape) {
    if (len == 0) {
      empty = true;
      continue;
    }
    auto product = checked_mul(nonzero, len);
    // The first test catches a product that wraps 64 unsigned bits, the second one that fits them
    // but not a signed offset.
    if (!product || *product > MAX_LEN) [[unlikely]]
      throw ShapeError(fmt::format("shape {} has more than {} elements", shape, MAX_LEN));
    nonzero = *product;
  }
  return empty ? 0 : nonzero;
}

std::uint64_t checked_byte_len(const Shape& shape, std::size_t width) {
  std::uint64_t len = checked_len(shape);
  auto bytes = checked_mul(len, static_cast<std::uint64_t>(width));
  if (!bytes || *bytes > Memory::MAX_CAPACITY) [[unlikely]]
    throw ShapeError(fmt::format("shape {} of {}-byte elements exceeds the largest allocation of {} bytes", shape,
                                 width, Memory::MAX_CAPACITY));
  return *bytes;
}

Strides standard_strides(const Shape& shape) {
  Strides strides(shape.size(), 0);
  // Walks from the last axis outwards; shape [2, 3, 4] gives strides [12, 4, 1].
  std::int64_t next = 1;
  for (std::size_t k = shape.size(); k-- > 0;) {
    strides.data()[k] = next;
    // Wraps only past an axis of length 0, where no stride is ever used.
    next = wrapping_mul(next, static_cast<std::int64_t>(shape.data()[k]));
  }
  return strides;
}

bool is_standard_layout(const Shape& shape, const Strides& strides) {
  for (std::uint64_t len : shape)
    if (len == 0) return true;
  std::uint64_t expected = 1;
  for (std::size_t k = shape.size(); k-- > 0;) {
    const std::uint64_t len = shape.data()[k];
    if (len != 1 && strides.data()[k] != static_cast<std::int64_t>(expected)) return false;
    expected = wrapping_mul(expected, len);
  }
  return true;
}

bool is_contiguous(const Shape& shape, const Strides& strides) {
  for (std::uint64_t len : shape)
    if (len == 0) return true;
  std::uint64_t expected = 1;
  // Visiting axes from the smallest step up makes their order and sign irrelevant. Shape [2, 3]
  // with strides [-1, 2] passes: axis 0 steps by 1, which raises the expected step to 2, and axis
  // 1 matches it. A stride of 0 on an axis longer than 1 fails, as the expected step is at least
  // 1.
  for (std::uint64_t k : axes_by_abs_stride(shape, strides)) {
    if (unsigned_abs(strides.data()[k]) != expected) return false;
    expected = wrapping_mul(expected, shape.data()[k]);
  }
  return true;
}

namespace detail {

std::uint64_t len_of(const Shape& shape) noexcept {
  std::uint64_t len = 1;
  for (std::uint64_t l : shape) len *= l;
  return len;
}

// Each axis with a negative stride is lowest at its last index, the others at index 0. Shape [3,
// 4] with strides [-4, 1] gives -8 here and 3 from max_offset. A length of 0 would wrap in the
// subtraction, hence the need for a non-empty layout.
std::int64_t min_offset(const Shape& shape, const Strides& strides) noexcept {
  std::int64_t offset = 0;
  for (std::size_t k = 0; k < shape.size(); ++k)
    if (strides.data()[k] < 0) offset += static_cast<std::int64_t>(shape.data()[k] - 1) * strides.data()[k];
  return offset;
}

std::int64_t max_offset(const Shape& shape, const Strides& strides) noexcept {
  std::int64_t offset = 0;
  for (std::size_t k = 0; k < shape.size(); ++k)
    if (strides.data()[k] > 0) offset += static_cast<std::int64_t>(shape.data()[k] - 1) * strides.data()[k];
  return offset;
}

void check_view_bounds(const Shape& shape, const Strides& strides, std::uint64_t offset, std::uint64_t data_len) {
  if (shape.size() != strides.size()) [[unlikely]]
    throw ShapeError(fmt::format("shape {} and strides {} differ in rank", shape, strides));
  if (checked_len(shape) == 0) {
    if (offset > data_len) [[unlikely]]
      throw ShapeError(fmt::format("view offset {} lies beyond the {} elements of the data", offset, data_len));
    return;
  }
  // From here on the offset is below data_len, which a span keeps below 2^63.
  const auto fail_overflow = [&] {
    throw ShapeError(fmt::format("view of shape {} with strides {} at offset {} overflows the 64-bit element offsets",
                                 shape, strides, offset));
  };
  auto first = checked_cast<std::int64_t>(offset);
  if (!first) fail_overflow();
  // low and high bracket the offsets reached so far. Shape [3, 4] with strides [-4, 1] at offset 8
  // ends with low 0 and high 11, so the data must hold at least 12 elements.
  std::int64_t low = *first;
  std::int64_t high = *first;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    // No length is 0 here and checked_len has bounded them all, so the subtraction and the cast
    // keep the value; only the multiplication can overflow.
    auto reach = checked_mul(static_cast<std::int64_t>(shape.data()[k] - 1), strides.data()[k]);
    if (!reach) fail_overflow();
    auto moved = checked_add(*reach < 0 ? low : high, *reach);
    if (!moved) fail_overflow();
    (*reach < 0 ? low : high) = *moved;
  }
  if (low < 0) [[unlikely]]
    throw ShapeError(
        fmt::format("view of shape {} with strides {} at offset {} reaches element {} before the start "
                    "of the data",
                    shape, strides, offset, low));
  // high starts at a non-negative offset and only grows, so the cast to unsigned keeps its value.
  if (static_cast<std::uint64_t>(high) >= data_len) [[unlikely]]
    throw ShapeError(
        fmt::format("view of shape {} with strides {} at offset {} reaches element {} but the data "
                    "holds {} elements",
                    shape, strides, offset, high, data_len));
}

void check_no_overlap(const Shape& shape, const Strides& strides) {
  if (len_of(shape) == 0) return;
  // The farthest offset the axes visited so far can span. For shape [2, 3], strides [3, 1] pass,
  // as the inner axis reaches 2 and the outer steps by 3; strides [2, 1] throw. The rule also
  // refuses some layouts without overlap, such as lengths [2, 3] with strides [3, 2].
  std::uint64_t reach = 0;
  for (std::uint64_t k : axes_by_abs_stride(shape, strides)) {
    const std::uint64_t step = unsigned_abs(strides.data()[k]);
    if (step <= reach) [[unlikely]]
      throw ShapeError(fmt::format("elements of shape {} with strides {} overlap in memory", shape, strides));
    reach += (shape.data()[k] - 1) * step;
  }
}

std::int64_t slice_axis(Shape& shape, Strides& strides, std::size_t axis, const Slice& slice) {
  check_index(axis, shape.size());
  if (slice.step == 0) [[unlikely]]
    panic("slice step must not be 0");
  const auto len = static_cast<std::int64_t>(shape.data()[axis]);
  const std::int64_t start = slice.start < 0 ? slice.start + len : slice.start;
  std::int64_t end = slice.end ? (*slice.end < 0 ? *slice.end + len : *slice.end) : len;
  if (start < 0 || start > len) [[unlikely]]
    panic(fmt::format("slice start {} is out of range for an axis of length {}", slice.start, len));
  if (end < 0 || end > len) [[unlikely]]
    panic(fmt::format("slice end {} is out of range for an axis of length {}", *slice.end, len));
  // An end before the start selects nothing instead of panicking.
  if (end < start) end = start;
  const std::uint64_t step = unsigned_abs(slice.step);
  // Rounds up, so a last partial step still yields an element. The sum is unsigned and cannot
  // wrap, even with a step of -2^63.
  const std::uint64_t count = (static_cast<std::uint64_t>(end - start) + step - 1) / step;
  const std::int64_t stride = strides.data()[axis];
  shape.data()[axis] = count;
  // A stride on an axis of one element or none is never used; 0 keeps it from
  // pointing anywhere.
  strides.data()[axis] = count <= 1 ? 0 : mul_or_panic(stride, slice.step);
  if (count == 0) return 0;
  // A negative step walks the same range from its last element. On an axis of length 10, start 2,
  // end 9 and step -3 select 3 elements: 8, 5 and 2. The shift uses the stride read before the
  // list was changed.
  const std::int64_t first = slice.step > 0 ? start : end - 1;
  return first * stride;
}

std::int64_t index_axis(Shape& shape, Strides& strides, std::size_t axis, std::uint64_t index, bool keep_axis) {
  check_index(axis, shape.size());
  // The axis is checked first because this line reads the length at that position.
  check_index(index, shape.data()[axis]);
  const std::int64_t moved = static_cast<std::int64_t>(index) * strides.data()[axis];
  if (keep_axis) {
    shape.data()[axis] = 1;
  } else {
    shape.erase(axis);
    strides.erase(axis);
  }
  return moved;
}

void permute_axes(Shape& shape, Strides& strides, std::span<const std::size_t> axes) {
  const std::size_t rank = shape.size();
  AxisList<std::uint64_t> seen(rank, 0);
  for (std::size_t axis : axes) {
    check_index(axis, rank);
    ++seen.data()[axis];
  }
  // With as many entries as axes, each in range and seen once, no axis is missing. This is settled
  // before either list changes.
  bool permutation = axes.size() == rank;
  for (std::uint64_t count : seen) permutation = permutation && count == 1;
  if (!permutation) [[unlikely]]
    panic(fmt::format("axes [{}] are not a permutation of the axes of shape {}", fmt::join(axes, ", "), shape));
  Shape new_shape(rank, 0);
  Strides new_strides(rank, 0);
  // axes[i] names the old axis that becomes axis i: shape [2, 3, 4] with axes [2, 0, 1] becomes
  // [4, 2, 3]. Separate lists are needed because writing in place would overwrite entries still to
  // be read.
  for (std::size_t i = 0; i < rank; ++i) {
    new_shape.data()[i] = shape.data()[axes[i]];
    new_strides.data()[i] = strides.data()[axes[i]];
  }
  shape = std::move(new_shape);
  strides = std::move(new_strides);
}

void reverse_axes(Shape& shape, Strides& strides) noexcept {
  const std::size_t rank = shape.size();
  for (std::size_t i = 0; i < rank / 2; ++i) {
    std::swap(shape.data()[i], shape.data()[rank - 1 - i]);
    std::swap(strides.data()[i], strides.data()[rank - 1 - i]);
  }
}

void insert_axis(Shape& shape, Strides& strides, std::size_t pos, std::uint64_t len) {
  shape.insert(pos, len);
  // With stride 0, every index on the new axis reaches the same elements. A length above 1 raises
  // the element count, so the limit is tested again on the enlarged shape.
  strides.insert(pos, 0);
  checked_len(shape);
}

bool broadcast_strides(const Shape& from, const Strides& strides, const Shape& to, Strides& out) {
  if (from.size() > to.size()) return false;
  checked_len(to);
  const std::size_t lead = to.size() - from.size();
  // Shapes are aligned at their last axes, and added or stretched axes keep stride 0. Shape [3, 1]
  // with strides [1, 1] broadcast to [2, 3, 4] gives [0, 1, 0]. out is overwritten before strides
  // is read, so they must be different lists; its contents count only when the result is true.
  out = Strides(to.size(), 0);
  for (std::size_t k = 0; k < from.size(); ++k) {
    const std::uint64_t have = from.data()[k];
    const std::uint64_t want = to.data()[lead + k];
    if (have == want)
      out.data()[lead + k] = strides.data()[k];
    else if (have != 1)
      return false;
  }
  return true;
}

void check_reshape(const Shape& from, const Strides& strides, const Shape& to) {
  const std::uint64_t have = len_of(from);
  const std::uint64_t want = checked_len(to);
  if (have != want) [[unlikely]]
    throw ShapeError(
        fmt::format("cannot reshape shape {} ({} elements) into shape {} ({} elements)", from, have, to, want));
  // Equal counts are not enough: only elements lying in row-major order without gaps keep their
  // sequence when read with the standard strides of the new shape.
  if (!is_standard_layout(from, strides)) [[unlikely]]
    throw ShapeError(fmt::format("cannot reshape shape {} with strides {}: not in standard layout", from, strides));
}

void panic_bad_index(std::span<const std::uint64_t> index, const Shape& shape) {
  // The rank is compared first because the loop below reads one length per index component. The
  // last panic keeps the function from returning if every component turns out valid.
  if (index.size() != shape.size())
    panic(fmt::format("index [{}] has {} components but shape {} has {} axes", fmt::join(index, ", "), index.size(),
                      shape, shape.size()));
  for (std::size_t k = 0; k < index.size(); ++k) check_index(index[k], shape.data()[k]);
  panic(fmt::format("index [{}] is within shape {}", fmt::join(index, ", "), shape));
}

bool plan_lanes(Shape& shape, std::span<Strides> strides) {
  const std::size_t operands = strides.size();
  Shape merged_shape;
  std::array<Strides, 4> merged_storage;
  check(operands <= merged_storage.size(), "operands <= 4");
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const std::uint64_t len = shape.data()[k];
    // Leaves before the lists are replaced, so the caller's shape and strides stay as they were.
    if (len == 0) return false;
    if (len == 1) continue;
    // The first axis kept has no outer neighbour to join. After that, a single operand that does
    // not line up blocks the merge for all. Shape [2, 3, 4] with strides [12, 4, 1] and [16, 4, 1]
    // becomes [2, 12] with [12, 1] and [16, 1].
    bool merge = !merged_shape.empty();
    for (std::size_t i = 0; i < operands && merge; ++i) {
      const std::int64_t inner = strides[i].data()[k];
      merge =
          merged_storage[i].data()[merged_storage[i].size() - 1] == wrapping_mul(inner, static_cast<std::int64_t>(len));
    }
    if (merge) {
      // The joined axis is walked in steps of the inner one, so it takes the product of the
      // lengths and the inner stride.
      merged_shape.data()[merged_shape.size() - 1] *= len;
      for (std::size_t i = 0; i < operands; ++i)
        merged_storage[i].data()[merged_storage[i].size() - 1] = strides[i].data()[k];
    } else {
      merged_shape.push_back(len);
      for (std::size_t i = 0; i < operands; ++i) merged_storage[i].push_back(strides[i].data()[k]);
    }
  }
  // When every axis has length 1, the lists end up empty, which stands for a single element.
  shape = std::move(merged_shape);
  for (std::size_t i = 0; i < operands; ++i) strides[i] = std::move(merged_storage[i]);
  return true;
}

}  // namespace detail
}  // namespace halcyte::nd
