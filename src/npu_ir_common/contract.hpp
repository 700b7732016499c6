#pragma once
// Contraction of the trailing axes of two arrays of one shape into a buffer.

#include <cstdint>

#include "nd/array.hpp"
#include "npu_ir_common/buffer.hpp"

namespace halcyte {

// Element i of the result (over the first n - contracted_axes extents,
// row-major) folds combine(acc, lhs[i, j] * rhs[i, j]) from `init` over every
// j of the trailing axes (products wrap for int32). Runs on the data-parallel
// pool; `combine` is called from several threads. Extents that differ, or
// more contracted axes than the rank, throw BufferError (no result is
// defined for them). Built for int32 and float.
template <typename T>
Buffer contract_trailing_axes(const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs, T init, T (*combine)(T, T),
                              std::uint64_t contracted_axes);

extern template Buffer contract_trailing_axes<std::int32_t>(const nd::ArrayView<std::int32_t>&,
                                                            const nd::ArrayView<std::int32_t>&, std::int32_t,
                                                            std::int32_t (*)(std::int32_t, std::int32_t),
                                                            std::uint64_t);
extern template Buffer contract_trailing_axes<float>(const nd::ArrayView<float>&, const nd::ArrayView<float>&, float,
                                                     float (*)(float, float), std::uint64_t);

}  // namespace halcyte
