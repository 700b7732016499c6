/*
 * Implements the axis rewrites by checking the arguments, deriving a new view and assigning it
 * over the caller's. The overloads for read and mutable views forward to shared templates, so both
 * get the same checks in the same order. Because the assignment comes last, a panic in a check
 * leaves the view as it was.
 */
#include "npu_utils/view_axes.hpp"

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_utils/permutation.hpp"
#include "npu_utils/shape_stop.hpp"
#include "npu_utils/slice.hpp"

namespace halcyte {

namespace {

// The sign of the strides is not checked here, so reversed views can be permuted.
template <typename V>
void permute_axes_of(V& view, std::span<const std::uint64_t> indices) {
  for (std::uint64_t axis : indices) check_index(axis, view.ndim());
  // The length has to be compared separately because is_permutation sees just the list: {1, 0} is
  // a permutation by itself, but not of the axes of a rank 3 view.
  if (indices.size() != view.ndim() || !is_permutation(indices)) [[unlikely]]
    panic(fmt::format("axis indices [{}] are not a permutation of the axes of a view of shape {}",
                      fmt::join(indices, ", "), view.shape()));
  view = view.permuted_axes(indices);
}

// Only for its check: a negative stride stops the caller before anything
// else is looked at.
template <typename V>
void require_unsigned_strides(const V& view) {
  unsigned_strides(view);
}

template <typename V>
void remove_axis_of(V& view, std::uint64_t axis) {
  require_unsigned_strides(view);
  if (axis >= view.ndim()) [[unlikely]]
    panic(fmt::format("removal index (is {}) should be < len (is {})", axis, view.ndim()));
  // This has to follow the range check, since it reads the shape at axis.
  if (view.shape()[axis] == 0) [[unlikely]]
    panic(fmt::format("cannot remove axis {} of length 0 from a view of shape {}: it has no first slice", axis,
                      view.shape()));
  view = view.index_axis(axis, 0);
}

}  // namespace

template <nd::StorageType T>
void insert_broadcast_axis(nd::ArrayView<T>& view, std::uint64_t pos, std::uint64_t len) {
  require_unsigned_strides(view);
  // A position equal to the rank is accepted and appends the new axis at the end.
  if (pos > view.ndim()) [[unlikely]]
    panic(fmt::format("insertion index (is {}) should be <= len (is {})", pos, view.ndim()));
  // An element count that is too large, such as 2^40 * 2^40, stops inside this call, before the
  // assignment.
  view = utils_detail::stop_on_shape_error([&] { return view.insert_axis(pos, len); });
}

template <nd::StorageType T>
void permute_view_axes(nd::ArrayView<T>& view, std::span<const std::uint64_t> indices) {
  permute_axes_of(view, indices);
}
template <nd::StorageType T>
void permute_view_axes(nd::ArrayViewMut<T>& view, std::span<const std::uint64_t> indices) {
  permute_axes_of(view, indices);
}

template <nd::StorageType T>
void remove_view_axis(nd::ArrayView<T>& view, std::uint64_t axis) {
  remove_axis_of(view, axis);
}
template <nd::StorageType T>
void remove_view_axis(nd::ArrayViewMut<T>& view, std::uint64_t axis) {
  remove_axis_of(view, axis);
}

// The empty first argument drops the extern keyword, so the list produces the definitions that
// match the header's extern declarations.
#define HALCYTE_INSTANTIATE(T) HALCYTE_VIEW_AXES_INSTANCES(, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_INSTANTIATE)
#undef HALCYTE_INSTANTIATE

}  // namespace halcyte
