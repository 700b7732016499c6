#pragma once
// Internal to npu_kernels: a reduction whose every output element folds its
// inputs in the storage order of `array` (an owned copy: one block in any
// axis order, or row-major), where reduce_array folds in index order.

#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

#include "nd/array.hpp"
#include "npu_utils/reduce.hpp"

namespace halcyte::kernels_detail {

// Keeps every axis (reduced ones at length 1), in the array's own axis
// order, row-major. Axes past the last one are ignored.
template <nd::StorageType T, typename F>
nd::Array<T> fold_in_storage_order(const nd::Array<T>& array, std::span<const std::uint64_t> axes, T identity,
                                   F&& combine, FlagMask mask) {
  std::vector<std::size_t> order(array.ndim());
  std::iota(order.begin(), order.end(), 0);
  if (array.is_contiguous())
    std::ranges::stable_sort(order, std::greater<>{}, [&](std::size_t k) { return array.strides()[k]; });
  std::vector<std::size_t> place(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) place[order[k]] = k;
  std::vector<std::uint64_t> folded;
  for (const std::uint64_t a : axes)
    if (a < place.size()) folded.push_back(place[a]);
  const nd::Array<T> reduced = reduce_array(array.view().permuted_axes(order), std::move(folded), identity,
                                            std::forward<F>(combine), mask, true);
  return reduced.view().permuted_axes(place).as_standard_layout();
}

}  // namespace halcyte::kernels_detail
