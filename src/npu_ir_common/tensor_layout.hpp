#pragma once
// Helpers of the tensor layout moves (tensor_layout.cpp) that other code
// calls on their own: fill values, masking into a new buffer, the diagonal
// generator and the buffer-shape form of a shape.

#include <cstdint>
#include <optional>
#include <span>

#include "nd/array.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/storage.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

struct AxisPair;
using AxisPadding = Tensor::AxisPadding;

// The cell value of new or masked cells: lowest_value with `use_lowest`,
// else the first zero point (0 for the raw kinds, which have none).
template <ElementStorage T>
T fill_value(const ElementType& type, bool use_lowest);

// The masked copy of `view` (mask_array's cell rule) as a new buffer of its
// elements in row-major order. Throws the masking errors.
template <ElementStorage T>
Buffer mask_into_buffer(const nd::ArrayView<T>& view, std::span<const AxisPair> margins, T fill);

// An array of the `widened` sizes in which a cell whose indices on axes a
// and b are equal holds source[j] (j: the index with i[a] mod n_a, then
// i[b] mod n_b), and every other cell `fill`. Axes past the rank panic.
template <ElementStorage T>
nd::Array<T> expand_diagonal_array(const nd::ArrayView<T>& source, AxisIndex a, AxisIndex b, std::uint64_t n_a,
                                   std::uint64_t n_b, T fill, std::span<const std::uint64_t> widened);

#define HALCYTE_TENSOR_LAYOUT_INSTANCES(PREFIX, T)                                                                    \
  PREFIX template T fill_value<T>(const ElementType&, bool);                                                          \
  PREFIX template Buffer mask_into_buffer<T>(const nd::ArrayView<T>&, std::span<const AxisPair>, T);                  \
  PREFIX template nd::Array<T> expand_diagonal_array<T>(const nd::ArrayView<T>&, AxisIndex, AxisIndex, std::uint64_t, \
                                                        std::uint64_t, T, std::span<const std::uint64_t>);
#define HALCYTE_TENSOR_LAYOUT_EXTERN(T) HALCYTE_TENSOR_LAYOUT_INSTANCES(extern, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_TENSOR_LAYOUT_EXTERN)
#undef HALCYTE_TENSOR_LAYOUT_EXTERN

}  // namespace halcyte
