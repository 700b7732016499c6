#pragma once
// How many lane slots of each row of a lowered activation are padding, for
// the CPU executor's low-level softmax.
//
// Errors: the axis-map lookup's TensorShapeError for an unlowered shape
// without H or C; OperatorError "out of range integral type conversion
// attempted" when a count leaves the i32 range (a channel count above the
// row's slots included); OperatorError when the unlowered height exceeds
// the lowered rows or the counts would not fit in memory. A lowered shape
// without N, H or W, with fewer than two axes or without a partition axis
// panics.

#include <cstdint>
#include <vector>

#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {

// One count per (n, s, r, w), row-major over N x S x R x Wl (S the second
// axis, R the stored height, Wl the aligned width): the row's slots
// (last_axis_pow2_size x last partition size) less the channels where
// s x R + r is below the unlowered height, all the row's slots elsewhere.
std::vector<std::int32_t> padding_count_tensor(const LabeledShape& unlowered, const LoweredActivationShape& lowered);

}  // namespace halcyte
