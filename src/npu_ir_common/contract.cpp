#include "npu_ir_common/contract.hpp"

#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "npu_utils/einsum.hpp"

namespace halcyte {

template <typename T>
Buffer contract_trailing_axes(const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs, T init, T (*combine)(T, T),
                              std::uint64_t contracted_axes) {
  const std::uint64_t n = lhs.ndim();
  if (contracted_axes > n)
    throw BufferError(fmt::format("cannot contract {} axes of an array of {} axes", contracted_axes, n));
  if (lhs.shape() != rhs.shape())
    throw BufferError(fmt::format("contracted arrays differ in shape: {} and {}", lhs.shape(), rhs.shape()));
  EinsumLabels labels(n);
  std::iota(labels.begin(), labels.end(), 0);
  EinsumLabels output(n - contracted_axes);
  std::iota(output.begin(), output.end(), 0);
  EinsumOperand<T> a(lhs, labels);
  EinsumOperand<T> b(rhs, std::move(labels));
  const ProductFold<T> step{Product<T>{}, CombineFn<T>{combine}};
  nd::Array<T> result = einsum_contract(Einsum<T, T>(std::move(a), std::move(b), std::move(output)), step, init);
  return Buffer::from_array(std::move(result));
}

template Buffer contract_trailing_axes<std::int32_t>(const nd::ArrayView<std::int32_t>&,
                                                     const nd::ArrayView<std::int32_t>&, std::int32_t,
                                                     std::int32_t (*)(std::int32_t, std::int32_t), std::uint64_t);
template Buffer contract_trailing_axes<float>(const nd::ArrayView<float>&, const nd::ArrayView<float>&, float,
                                              float (*)(float, float), std::uint64_t);

}  // namespace halcyte
