#pragma once
// The softmax of bfloat16 data in the projection layout as three steps:
// LowLevelMax, GetSumOfExps and NormalizeExps, in the vector engine's
// arithmetic models. Their shared axis grouping: C, the positions outside
// the targets; A, the targets among the partitioning axes; B, the other
// targets. The data are worked on in the order C, A, B.

#include <cstdint>
#include <span>
#include <vector>

#include "base/small_types.hpp"
#include "nd/array.hpp"
#include "npu_ir_common/axis.hpp"

namespace halcyte {

// The product of the sizes of `positions` in `axes` (1 when empty).
std::uint64_t axes_size_product(std::span<const std::uint64_t> positions, std::span<const AxisTagSizeStride> axes);
// The sizes of `positions` in `axes`, in list order.
std::vector<std::uint64_t> collect_axis_sizes(std::span<const std::uint64_t> positions,
                                              std::span<const AxisTagSizeStride> axes);
// `initial` times the size of every listed position, wrapping in 64 bits.
std::uint64_t labeled_axes_size_product(std::span<const std::uint64_t> positions,
                                        std::span<const AxisTagSizeStride> axes, std::uint64_t initial);

// One maximum per row of a [rows, k] array (k >= 1): the first element,
// replaced by each later one that is greater and no NaN. Widened exactly.
std::vector<float> bf16_row_max(const nd::ArrayView<bf16>& rows);

// One row's [s2, s3 / 4, 4] values: for each of the s2 lanes, the group sums
// of exp(x * beta - max[a]) by the four-lane adder, added in order; the lane
// totals are added to `accumulator` in order.
float sum_exps_in_ve_groups(const nd::ArrayView<bf16>& row, std::span<const float> maxima, float beta,
                            float accumulator);

}  // namespace halcyte
