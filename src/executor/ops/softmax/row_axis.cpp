/*
 * Builds the permutation that exchanges an axis with the last one and applies it to a whole tensor
 * or to an array's elements. Because the exchange undoes itself, one permutation serves both to
 * bring the axis last and to restore the order.
 */
#include "executor/ops/softmax/row_axis.hpp"

#include <fmt/format.h>

#include <utility>

#include "executor/arm/error.hpp"

namespace halcyte {

std::vector<std::uint64_t> last_axis_exchange(std::uint64_t rank, std::uint64_t axis, std::string_view op) {
  // This also stops rank 0, where rank - 1 below would wrap.
  if (axis >= rank)
    throw ExecutorError(fmt::format("{}: axis {} is out of range for an input of rank {}", op, axis, rank));
  std::vector<std::uint64_t> permutation(rank);
  for (std::uint64_t i = 0; i < rank; ++i) permutation[i] = i;
  // Rank 4 with axis 1 gives 0, 3, 2, 1; the last axis swaps with itself.
  std::swap(permutation[axis], permutation[rank - 1]);
  return permutation;
}

Tensor permuted_clone(const Tensor& input, const std::vector<std::uint64_t>& permutation) {
  // Permuting the clone leaves the caller's tensor untouched.
  Tensor clone = input.clone();
  clone.permute(permutation);
  return clone;
}

template <typename T>
std::vector<T> permuted_elements(const nd::ArrayView<T>& array, const std::vector<std::uint64_t>& permutation) {
  return array.permuted_axes(permutation).to_vec();
}

template std::vector<float> permuted_elements(const nd::ArrayView<float>&, const std::vector<std::uint64_t>&);
template std::vector<bf16> permuted_elements(const nd::ArrayView<bf16>&, const std::vector<std::uint64_t>&);
template std::vector<std::uint8_t> permuted_elements(const nd::ArrayView<std::uint8_t>&,
                                                     const std::vector<std::uint64_t>&);
template std::vector<std::int8_t> permuted_elements(const nd::ArrayView<std::int8_t>&,
                                                    const std::vector<std::uint64_t>&);

}  // namespace halcyte
