#pragma once
// The axis handling of the row-wise operators: a private copy of the input
// with the operator's axis exchanged with the last one, and the way back.

#include <cstdint>
#include <string_view>
#include <vector>

#include "nd/array.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// 0 .. rank - 1 with `axis` and rank - 1 exchanged (its own inverse). Throws
// ExecutorError naming `op`, the axis and the rank when `axis` is not below
// the rank (a rank-0 input has no axis).
std::vector<std::uint64_t> last_axis_exchange(std::uint64_t rank, std::uint64_t axis, std::string_view op);

// A clone of `input` whose data are physically reordered by `permutation`.
Tensor permuted_clone(const Tensor& input, const std::vector<std::uint64_t>& permutation);

// The row-major elements of `array` after its axes are permuted by
// `permutation`. Instances: float, bf16, u8, i8.
template <typename T>
std::vector<T> permuted_elements(const nd::ArrayView<T>& array, const std::vector<std::uint64_t>& permutation);

}  // namespace halcyte
